/*
 * Takes mouse hits at x 0 to 33 over the full height.
 */
#include "ui/HlvSwitchOnlyToggleButton.h"

HlvSwitchOnlyToggleButton::~HlvSwitchOnlyToggleButton() = default;

bool HlvSwitchOnlyToggleButton::hitTest(int x, int y)
{
    return x >= 0 && x < switchHitWidth && y >= 0 && y < getHeight();
}
