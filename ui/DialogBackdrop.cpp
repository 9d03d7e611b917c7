/*
 * Keeps a dimming layer in step with its dialog through component callbacks alone. It listens to
 * the dialog for its whole life and to the dialog's parent while attached. A change of parent
 * moves both listener and backdrop across, then coverParent sets size, order and visibility.
 */
#include "ui/DialogBackdrop.h"

namespace hlv::ui
{
DialogBackdrop::DialogBackdrop(juce::Component& dialogToBack) : dialog(dialogToBack)
{
    setComponentID("hlvDialogBackdrop");
    setInterceptsMouseClicks(true, true);
    setWantsKeyboardFocus(false);
    dialog.addComponentListener(this);
}

DialogBackdrop::~DialogBackdrop()
{
    dialog.removeComponentListener(this);
    // Null once the parent has been deleted, so no dead component is touched.
    if (auto* parent = attachedParent.getComponent())
        parent->removeComponentListener(this);
}

void DialogBackdrop::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0x73000000));
}

void DialogBackdrop::componentParentHierarchyChanged(juce::Component& component)
{
    if (&component != &dialog)
        return;

    auto* newParent = dialog.getParentComponent();
    auto* oldParent = attachedParent.getComponent();

    // JUCE also reports changes further up the hierarchy here; the parent is then the same and
    // needs no new attachment.
    if (newParent != nullptr && newParent == oldParent)
    {
        coverParent();
        return;
    }

    if (oldParent != nullptr)
        oldParent->removeComponentListener(this);

    if (newParent == nullptr)
    {
        // Forgotten as well, so that putting the dialog back into the same
        // parent listens to it again.
        attachedParent = nullptr;
        setVisible(false);
        return;
    }

    if (auto* current = getParentComponent())
        current->removeChildComponent(this);

    attachedParent = newParent;
    newParent->addComponentListener(this);
    // addChildComponent leaves the visible flag alone; coverParent sets it after bounds and order.
    newParent->addChildComponent(this);
    coverParent();
}

void DialogBackdrop::componentVisibilityChanged(juce::Component& component)
{
    if (&component == &dialog)
        setVisible(dialog.isVisible() && attachedParent != nullptr);
}

void DialogBackdrop::componentMovedOrResized(juce::Component& component, bool, bool)
{
    if (&component == attachedParent.getComponent())
        setBounds(component.getLocalBounds());
}

void DialogBackdrop::coverParent()
{
    auto* parent = attachedParent.getComponent();
    if (parent == nullptr)
        return;

    setBounds(parent->getLocalBounds());
    toBehind(&dialog);
    setVisible(dialog.isVisible());
}
} // namespace hlv::ui
