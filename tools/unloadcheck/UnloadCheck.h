#pragma once

// Closes, unloads and exits with every name lookup stalled; the host check
// runs it when its first argument is this flag (argv[0] is then the flag).
constexpr const char* unloadCheckFlag = "--unload-check";
int runUnloadCheck(int argc, char** argv);
