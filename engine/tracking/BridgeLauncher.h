#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace hlv::tracking
{
// A launch of the camera bridge, polled until it ends.
class LaunchedProcess
{
public:
    virtual ~LaunchedProcess() = default;
    // The exit code once the launch has ended; nothing while it still runs.
    virtual std::optional<int> pollExitCode() = 0;
};

// How long a launch is waited for before the bridge is taken to be starting,
// and the poll interval of that wait.
inline constexpr int launchWaitMilliseconds = 3000;
inline constexpr int launchPollMilliseconds = 10;

// Starts arguments[0] with that argument vector; null when it cannot start.
using ProcessStarter = std::function<std::unique_ptr<LaunchedProcess>(const std::vector<std::string>& arguments)>;

// Runs an executable (absolute path, no shell, no PATH search) detached from
// the host: its own session, standard streams on /dev/null, none of the
// host's other descriptors, not a child of the host. The launch ends with
// exit code 0 as soon as the executable is running, non-zero when it could
// not be executed, much as a desktop's "open" command reports.
std::unique_ptr<LaunchedProcess> startDetachedProcess(const std::vector<std::string>& arguments);

// The handle startDetachedProcess returns for its launcher child. Dropping it
// reaps the child, waiting for it at most waitMilliseconds; a child still
// running then is killed, so that no host thread waits on it for good.
std::unique_ptr<LaunchedProcess> adoptLauncherChild(pid_t child, int waitMilliseconds = launchWaitMilliseconds);
} // namespace hlv::tracking
