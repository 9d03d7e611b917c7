#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

namespace hlv::test
{
// Takes over the framework's logger while it lives and keeps what is logged,
// such as the framework's note that a thread stop timed out and the thread
// was killed.
class LogRecorder : public juce::Logger
{
public:
    LogRecorder() { juce::Logger::setCurrentLogger(this); }
    ~LogRecorder() override { juce::Logger::setCurrentLogger(nullptr); }

    int forcedKills() const
    {
        const std::lock_guard<std::mutex> guard(lock);
        int count = 0;
        for (const auto& message : messages)
            if (message.contains("killing thread by force"))
                ++count;
        return count;
    }

private:
    void logMessage(const juce::String& message) override
    {
        const std::lock_guard<std::mutex> guard(lock);
        messages.add(message);
    }

    mutable std::mutex lock;
    juce::StringArray messages;
};
} // namespace hlv::test
