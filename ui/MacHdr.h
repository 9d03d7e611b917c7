#pragma once

// Whether the editor's window can show colours brighter than standard white.
// Both take the window peer's native handle untyped, so callers need no
// platform types.
namespace hlv::macHdr
{
// True when the handle's view has a 16-bit float layer that now asks for
// extended-range content.
bool configureNativeView(void* nativeHandle);

// True when configureNativeView succeeds and the view's screen has headroom
// above standard white.
bool isDisplayEdrCapable(void* nativeHandle);
} // namespace hlv::macHdr
