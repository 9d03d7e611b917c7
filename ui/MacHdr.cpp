#include "ui/MacHdr.h"

// Extended-range output needs a float Metal layer, which only a macOS build
// with the float renderer has. This build paints through the framework's
// software renderer into 8-bit images: no view qualifies, so both answers are
// false and the render state stays off.
namespace hlv::macHdr
{
bool configureNativeView(void*)
{
    return false;
}

bool isDisplayEdrCapable(void* nativeHandle)
{
    return configureNativeView(nativeHandle);
}
} // namespace hlv::macHdr
