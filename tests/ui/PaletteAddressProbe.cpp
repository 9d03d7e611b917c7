#include "ui/HlvPalette.h"

// Seen from a second source file: the palette must be one object per program.
const juce::Colour* orangeAsSeenFromAnotherFile()
{
    return &hlv::ui::orange;
}
