/*
 * Gives each thread its own render state, both flags starting false.
 */
#include "ui/HdrRenderState.h"

namespace hlv::hdr
{
thread_local RenderState currentRenderState {};
}
