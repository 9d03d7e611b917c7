/*
 * Opens the combo box's list with its own closing callback, so that an item picked by hand can be
 * told apart from a change made in code. The result goes from listClosed to pickFromList, which
 * stores the id before selecting it; the change handler can then collect it once through
 * takeListPick.
 */
#include "ui/ListPickComboBox.h"

#include <utility>

namespace hlv
{
// The framework's own list, with this box's closing callback in place of
// the framework's.
void ListPickComboBox::showPopup()
{
    auto* label = dynamic_cast<juce::Label*>(getChildComponent(0));
    const auto* items = getRootMenu();
    if (label == nullptr || items == nullptr)
    {
        juce::ComboBox::showPopup();
        return;
    }

    auto menu = *items;
    if (menu.getNumItems() > 0)
    {
        const int selectedId = getSelectedId();
        for (juce::PopupMenu::MenuItemIterator iterator(menu, true); iterator.next();)
        {
            auto& item = iterator.getItem();
            if (item.itemID != 0)
                item.isTicked = item.itemID == selectedId;
        }
    }
    else
    {
        menu.addItem(1, getTextWhenNoChoicesAvailable(), false, false);
    }

    auto& lookAndFeel = getLookAndFeel();
    menu.setLookAndFeel(&lookAndFeel);
    menu.showMenuAsync(lookAndFeel.getOptionsForComboBoxPopupMenu(*this, *label),
                       juce::ModalCallbackFunction::forComponent(listClosed, this));
}

std::optional<int> ListPickComboBox::takeListPick() noexcept
{
    return std::exchange(pendingListPick, std::nullopt);
}

void ListPickComboBox::listClosed(int result, ListPickComboBox* box)
{
    // forComponent passes null when the box was deleted while its list was open; a result of 0
    // means the list closed without a pick.
    if (box == nullptr)
        return;
    box->hidePopup();
    if (result != 0)
        box->pickFromList(result);
}

void ListPickComboBox::pickFromList(int itemId)
{
    // Picking what the box already shows sends no change, so nothing would
    // take the pick.
    const bool changes = itemId != getSelectedId() || getText() != getItemText(indexOfItemId(itemId));
    // Stored before setSelectedId, so the pick is already there when the change handler runs.
    if (changes)
        pendingListPick = itemId;
    setSelectedId(itemId);
}
} // namespace hlv
