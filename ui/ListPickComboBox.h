#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace hlv
{
// A combo box that remembers an item the user picked from its open list.
// The framework delivers such a pick one message after the mouse-up, when
// neither the focus nor a held button shows that the user made it; the
// remembered pick says so, and keeps the item until the change handler
// takes it, whatever the refresh shows in the box meanwhile.
class ListPickComboBox : public juce::ComboBox
{
public:
    using juce::ComboBox::ComboBox;

    void showPopup() override;

    bool hasPendingListPick() const noexcept { return pendingListPick.has_value(); }
    // The item id picked from the list since the last call, once.
    std::optional<int> takeListPick() noexcept;

private:
    static void listClosed(int result, ListPickComboBox* box);
    void pickFromList(int itemId);

    std::optional<int> pendingListPick;
};
} // namespace hlv
