// libFuzzer entry: any byte image must give a result, never a crash.
#include "engine/binaural/SofaLoader.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const hlv::SofaLoader loader;
    const auto result = loader.loadMemory(data, size, "fuzz", 48000.0);
    if ((result.code == 0) != (result.dataset != nullptr))
        __builtin_trap();
    return 0;
}
