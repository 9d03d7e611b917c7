#pragma once

// Closes, unloads and exits while the plug-in's update check waits for a
// name lookup that never answers; the host check runs it when its first
// argument is this flag (argv[0] is then the flag).
constexpr const char* unloadCheckFlag = "--unload-check";
int runUnloadCheck(int argc, char** argv);

// Exits the host 0-39 ms after the update check's name lookup began, the
// lookup answered after 0-59 ms with a local TLS server, many times over;
// fails on any crash or hang. Run when the first argument is this flag.
constexpr const char* quitDuringTlsFlag = "--quit-during-tls";
int runQuitDuringTlsCheck(int argc, char** argv);
