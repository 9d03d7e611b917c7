/*
 * Carries an HrtfLoadResult through a byte stream: write sends it to a sink, and read rebuilds it
 * from a source. A header with magic, version, kind and payload size comes first, then either a
 * failure (code and message) or a dataset. The reader checks announced sizes against limits and
 * against each other before relying on them, and reports a broken stream apart from a well-formed
 * load failure. Values travel as they lie in memory, so both ends must agree on byte order and
 * type sizes. The spatial index is not sent; the reader derives it again.
 */
#include "engine/binaural/SofaResultStream.h"
#include "engine/SampleRateLimits.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace hlv::sofaresult
{
namespace
{
    // Exactly eight characters with no terminating zero, so it has to be compared by length and
    // not as a C string.
    constexpr char magic[8] = { 'H', 'L', 'V', 'S', 'O', 'F', 'A', 'R' };
    // Azimuth, elevation, distance, left delay and right delay, in that order: 20 bytes ahead of
    // the samples.
    constexpr uint64_t measurementHeadBytes = 5 * sizeof(float);

    // The type of the argument decides how many bytes are sent, so callers cast to the exact width
    // that the matching get reads.
    template <typename T>
    bool put(const Sink& sink, T value)
    {
        return sink(&value, sizeof(value));
    }

    // formatVersion goes out in its own type and must stay 32 bits wide, because read takes it as
    // a uint32_t. The chain stops at the first write the sink refuses.
    bool putHeader(const Sink& sink, uint32_t kind, uint64_t payloadBytes)
    {
        return sink(magic, sizeof(magic)) && put(sink, formatVersion) && put(sink, kind) && put(sink, payloadBytes);
    }

    template <typename T>
    bool get(Source& source, T& value)
    {
        return source.read(&value, sizeof(value));
    }

    // Leaves wellFormed unset: the stream itself is unusable, as opposed to a valid record that
    // reports a failed load.
    ReadOutcome refuse(std::string problem)
    {
        ReadOutcome outcome;
        outcome.problem = std::move(problem);
        return outcome;
    }

    // Allocates the announced size before any text arrives, so callers must check it against
    // maximumTextBytes first.
    bool readText(Source& source, uint32_t size, std::string& text)
    {
        text.resize(size);
        return size == 0 || source.read(text.data(), size);
    }

    // Embedded zeros are refused because the text would appear cut off wherever it is used as a C
    // string. The cast to int relies on the callers' earlier size limit.
    bool isCleanText(const std::string& text)
    {
        return text.find('\0') == std::string::npos
               && juce::CharPointer_UTF8::isValidString(text.data(), static_cast<int>(text.size()));
    }

    // The fixed part is 8 bytes, code and message length; a 20-byte message therefore needs a
    // payload of exactly 28.
    ReadOutcome readFailure(Source& source, uint64_t payloadBytes)
    {
        int32_t code = 0;
        uint32_t messageBytes = 0;
        if (payloadBytes < 8 || ! get(source, code) || ! get(source, messageBytes))
            return refuse("failure record cut short");
        // Zero stands for success, so it would contradict the record kind; write replaces it with
        // -1 and so does not send it.
        if (code == 0)
            return refuse("failure record with code 0");
        if (messageBytes > maximumTextBytes || payloadBytes != 8 + static_cast<uint64_t>(messageBytes))
            return refuse("failure record size does not match its message");

        ReadOutcome outcome;
        if (! readText(source, messageBytes, outcome.result.message))
            return refuse("failure message cut short");
        if (! isCleanText(outcome.result.message))
            return refuse("failure message is not UTF-8 text");
        outcome.result.code = code;
        outcome.wellFormed = true;
        return outcome;
    }

    bool isFiniteMeasurementHead(const HrirMeasurement& m)
    {
        return std::isfinite(m.azimuth) && std::isfinite(m.elevation) && std::isfinite(m.distance)
               && std::isfinite(m.delayLeft) && std::isfinite(m.delayRight);
    }

    // Checks the whole header before building anything, then takes the measurements one at a time.
    // The name comes from the caller, not from the stream.
    ReadOutcome readDataset(Source& source, uint64_t payloadBytes, double targetSampleRate, std::string name)
    {
        double sampleRate = 0.0;
        uint32_t irLength = 0;
        uint32_t measurementCount = 0;
        uint32_t conventionsBytes = 0;
        if (! get(source, sampleRate) || ! get(source, irLength) || ! get(source, measurementCount)
            || ! get(source, conventionsBytes))
            return refuse("dataset header cut short");

        // The rate is the one asked for, or the file's own within half a hertz
        // of it, compared as the loader compares them.
        if (! std::isfinite(sampleRate) || ! isWithinSampleRateLimits(targetSampleRate)
            || ! (std::abs(static_cast<float>(sampleRate) - static_cast<float>(targetSampleRate)) <= 0.5f))
            return refuse("dataset sample rate does not match the request");
        // The count is limited before the product is formed: twice the product of two full 32-bit
        // values would no longer fit in 64 bits.
        if (irLength == 0 || measurementCount == 0 || measurementCount > maximumMeasurements
            || 2 * static_cast<uint64_t>(irLength) * measurementCount > maximumSamples)
            return refuse("dataset dimensions out of bounds");
        if (conventionsBytes > maximumTextBytes)
            return refuse("dataset conventions text too long");

        // With 256 samples per ear a measurement takes 20 + 2048 = 2068 bytes. A hundred of them
        // with a 20-byte conventions text give 8 + 12 + 20 + 206800 = 206840, and the announced
        // payload must equal that exactly.
        const uint64_t perMeasurement = measurementHeadBytes + 2 * sizeof(float) * static_cast<uint64_t>(irLength);
        const uint64_t expected = sizeof(sampleRate) + 3 * sizeof(uint32_t) + conventionsBytes
                                  + perMeasurement * measurementCount;
        if (payloadBytes != expected)
            return refuse("dataset size does not match its dimensions");

        auto dataset = std::make_shared<HrtfDataset>();
        if (! readText(source, conventionsBytes, dataset->sofaConventions))
            return refuse("dataset conventions cut short");
        if (! isCleanText(dataset->sofaConventions))
            return refuse("dataset conventions are not UTF-8 text");

        // These starting values repeat those in SofaLoader::buildDataset; they must stay equal for
        // both routes to give the same dataset.
        dataset->sampleRate = sampleRate;
        dataset->irLength = static_cast<int32_t>(irLength);
        dataset->name = std::move(name);
        dataset->neighbourCount = 8;
        dataset->azimuthSpacing = 0.0f;
        dataset->rootNode = -1;
        // Grown as the data arrives: the announced count is not yet backed by bytes.
        dataset->measurements.reserve(std::min<uint64_t>(measurementCount, 4096));

        const size_t n = irLength;
        for (uint32_t i = 0; i < measurementCount; ++i)
        {
            HrirMeasurement m;
            float head[5];
            if (! source.read(head, sizeof(head)))
                return refuse("dataset cut short");
            m.azimuth = head[0];
            m.elevation = head[1];
            m.distance = head[2];
            m.delayLeft = head[3];
            m.delayRight = head[4];
            if (! isFiniteMeasurementHead(m))
                return refuse("measurement direction or delay is not finite");
            // At most one measurement's samples are allocated ahead of the data that fills them.
            m.left.resize(n);
            m.right.resize(n);
            if (! source.read(m.left.data(), n * sizeof(float)) || ! source.read(m.right.data(), n * sizeof(float)))
                return refuse("dataset cut short");
            // Applies the loader's own limit, so the reader accepts no sample that an in-process
            // load would refuse.
            if (! SofaLoader::areUsableSamples(m.left.data(), n) || ! SofaLoader::areUsableSamples(m.right.data(), n))
                return refuse("response samples are not finite or too large");
            dataset->measurements.push_back(std::move(m));
        }

        // Needs all measurements in place, hence after the loop.
        SofaLoader::completeDataset(*dataset);
        ReadOutcome outcome;
        outcome.result.dataset = std::move(dataset);
        outcome.wellFormed = true;
        return outcome;
    }
} // namespace

// False means the sink refused data or the dataset contradicts itself. Part of the record may have
// gone out by then, so the stream cannot be continued or reused for another answer.
bool write(const HrtfLoadResult& result, const Sink& sink)
{
    if (result.dataset == nullptr)
    {
        const std::string& message = result.message;
        size_t kept = std::min<size_t>(message.size(), maximumTextBytes);
        // message[kept] is the first byte dropped. If the limit falls between the two bytes of an
        // e-acute (C3 A9), that byte is A9, a continuation, so the cut moves back one and C3 is
        // dropped too.
        while (kept < message.size() && kept > 0 && (static_cast<unsigned char>(message[kept]) & 0xC0) == 0x80)
            --kept; // never cut inside a UTF-8 sequence
        const auto messageBytes = static_cast<uint32_t>(kept);
        const int32_t code = result.code != 0 ? result.code : -1;
        return putHeader(sink, kindFailure, 8 + static_cast<uint64_t>(messageBytes)) && put(sink, code)
               && put(sink, messageBytes) && (messageBytes == 0 || sink(message.data(), messageBytes));
    }

    const HrtfDataset& d = *result.dataset;
    const auto n = static_cast<uint64_t>(d.irLength);
    const auto conventionsBytes = static_cast<uint32_t>(d.sofaConventions.size());
    // Has to follow the same formula as the expected size in readDataset, which refuses any
    // difference.
    const uint64_t payloadBytes = sizeof(double) + 3 * sizeof(uint32_t) + conventionsBytes
                                  + (measurementHeadBytes + 2 * sizeof(float) * n) * d.measurements.size();
    if (! putHeader(sink, kindDataset, payloadBytes) || ! put(sink, d.sampleRate)
        || ! put(sink, static_cast<uint32_t>(d.irLength)) || ! put(sink, static_cast<uint32_t>(d.measurements.size()))
        || ! put(sink, conventionsBytes) || (conventionsBytes > 0 && ! sink(d.sofaConventions.data(), conventionsBytes)))
        return false;

    for (const auto& m : d.measurements)
    {
        // The payload size already sent assumes n samples per ear; a response of another length
        // would shift everything after it.
        if (m.left.size() != n || m.right.size() != n)
            return false;
        const float head[5] = { m.azimuth, m.elevation, m.distance, m.delayLeft, m.delayRight };
        if (! sink(head, sizeof(head)) || ! sink(m.left.data(), n * sizeof(float))
            || ! sink(m.right.data(), n * sizeof(float)))
            return false;
    }
    return true;
}

// Consumes one complete answer and expects the source to end there. A result is usable only when
// wellFormed is set, and even then it may be a reported load failure.
ReadOutcome read(Source& source, double targetSampleRate, std::string name)
{
    char header[8];
    uint32_t version = 0;
    uint32_t kind = 0;
    uint64_t payloadBytes = 0;
    if (! source.read(header, sizeof(header)) || ! get(source, version) || ! get(source, kind)
        || ! get(source, payloadBytes))
        return refuse("no complete answer header");
    // Versions must match exactly; no other layout is interpreted.
    if (std::memcmp(header, magic, sizeof(magic)) != 0 || version != formatVersion)
        return refuse("answer header not recognised");

    ReadOutcome outcome;
    if (kind == kindFailure)
        outcome = readFailure(source, payloadBytes);
    else if (kind == kindDataset)
        outcome = readDataset(source, payloadBytes, targetSampleRate, std::move(name));
    else
        return refuse("unknown answer kind");

    // Trailing bytes void even a fully parsed answer, and its dataset is discarded with it.
    if (outcome.wellFormed && ! source.atEnd())
        return refuse("more data than announced");
    return outcome;
}
} // namespace hlv::sofaresult
