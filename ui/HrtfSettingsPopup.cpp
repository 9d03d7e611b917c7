/*
 * Builds and runs a settings panel with two exclusive curve options and a drop-down list that the
 * panel shows by growing upwards instead of opening a window. A click updates the toggles and text
 * first and then reports through onDiffuseChanged or onBuiltinChosen, while setDiffuseSelection
 * and setBuiltinSelection show a state without calling either. choicesOpen is the shared state:
 * showChoices changes it, and resized and paint both shift the body down by listHeight while it is
 * true.
 */
#include "ui/HrtfSettingsPopup.h"

#include "ui/HlvPalette.h"

namespace hlv
{
namespace
{
bool isPlainEscape(const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    return key.getKeyCode() == juce::KeyPress::escapeKey && ! mods.isShiftDown() && ! mods.isCtrlDown()
           && ! mods.isAltDown() && ! mods.isCommandDown();
}
} // namespace

HrtfSettingsPopup::Option::Option(const juce::String& label) : juce::Button(label)
{
    setButtonText(label);
}

void HrtfSettingsPopup::Option::paintButton(juce::Graphics& g, bool, bool)
{
    const auto colour = getToggleState() ? ui::cyan : ui::textMuted;
    g.setColour(colour);
    g.drawEllipse(8.0f, 9.0f, 12.0f, 12.0f, 1.3f);
    if (getToggleState())
        g.fillEllipse(11.0f, 12.0f, 6.0f, 6.0f);
    g.setColour(ui::text);
    g.setFont(juce::Font(12.0f));
    g.drawText(getName(), juce::Rectangle<int>(28, 0, getWidth() - 32, getHeight()), juce::Justification::centredLeft,
               true);
}

HrtfSettingsPopup::Selector::Selector()
{
    addAndMakeVisible(box);
    // Clicks fall through the box to the button around it, so onClick runs showChoices and the
    // combo box does not open a list of its own.
    box.setInterceptsMouseClicks(false, false);
    box.setWantsKeyboardFocus(false);
}

void HrtfSettingsPopup::Selector::resized()
{
    box.setBounds(getLocalBounds());
}

void HrtfSettingsPopup::Selector::paintButton(juce::Graphics&, bool, bool) {}

void HrtfSettingsPopup::MenuItem::paintButton(juce::Graphics& g, bool, bool)
{
    getLookAndFeel().drawPopupMenuItem(g, getLocalBounds(), false, isEnabled(), isOver(), getToggleState(), false,
                                       getButtonText(), {}, nullptr, nullptr);
}

HrtfSettingsPopup::HrtfSettingsPopup(bool diffuseFieldEqualization, std::function<void(bool)> diffuseChanged,
                                     int builtinIndex, bool externalHrtfActive, std::function<void(int)> builtinChosen)
    : onDiffuseChanged(std::move(diffuseChanged)), onBuiltinChosen(std::move(builtinChosen))
{
    setSize(closedWidth, closedHeight);
    setWantsKeyboardFocus(true);

    originalCurveOption.setComponentID("hlvOriginalCurve");
    diffuseFieldOption.setComponentID("hlvDiffuseFieldCurve");
    builtinSelector.setComponentID("hlvBuiltinHrtfSelector");
    addAndMakeVisible(originalCurveOption);
    addAndMakeVisible(diffuseFieldOption);
    addAndMakeVisible(builtinSelector);

    builtinSelector.onClick = [this] { showChoices(! choicesOpen); };

    // addChildComponent leaves the items hidden until showChoices. Each handler keeps its own copy
    // of the one-based number, so the first item shows and reports 1, not 0.
    for (size_t i = 0; i < builtinItems.size(); ++i)
    {
        auto& item = builtinItems[i];
        const int number = (int) i + 1;
        item.setButtonText("HRTF" + juce::String(number));
        item.setComponentID("hlvBuiltinHrtf" + juce::String(number));
        addChildComponent(item);
        item.onClick = [this, number] {
            showChoices(false);
            setBuiltinSelection(number, false);
            if (onBuiltinChosen)
                onBuiltinChosen(number);
        };
    }

    originalCurveOption.onClick = [this] {
        originalCurveOption.setToggleState(true, juce::dontSendNotification);
        diffuseFieldOption.setToggleState(false, juce::dontSendNotification);
        if (onDiffuseChanged)
            onDiffuseChanged(false);
    };
    diffuseFieldOption.onClick = [this] {
        diffuseFieldOption.setToggleState(true, juce::dontSendNotification);
        originalCurveOption.setToggleState(false, juce::dontSendNotification);
        if (onDiffuseChanged)
            onDiffuseChanged(true);
    };

    setDiffuseSelection(diffuseFieldEqualization);
    setBuiltinSelection(builtinIndex, externalHrtfActive);
}

HrtfSettingsPopup::~HrtfSettingsPopup() = default;

void HrtfSettingsPopup::setDiffuseSelection(bool diffuseFieldEqualization)
{
    originalCurveOption.setToggleState(! diffuseFieldEqualization, juce::dontSendNotification);
    diffuseFieldOption.setToggleState(diffuseFieldEqualization, juce::dontSendNotification);
}

void HrtfSettingsPopup::setBuiltinSelection(int builtinIndex, bool externalHrtfActive)
{
    const juce::String text = externalHrtfActive ? juce::String("External") : "HRTF" + juce::String(builtinIndex);
    if (builtinSelector.getButtonText() != text)
    {
        builtinSelector.setButtonText(text);
        builtinSelector.repaint();
    }
    // The box repaints on every setText when no item matches the text.
    if (builtinSelector.box.getText() != text)
        builtinSelector.box.setText(text, juce::dontSendNotification);
    // builtinIndex counts from 1: 3 ticks builtinItems[2]. With an external set active no item is
    // ticked, and an index outside 1 to 8 ticks none either.
    for (size_t i = 0; i < builtinItems.size(); ++i)
        builtinItems[i].setToggleState(! externalHrtfActive && builtinIndex == (int) i + 1, juce::dontSendNotification);
}

void HrtfSettingsPopup::showChoices(bool open)
{
    if (open == choicesOpen)
        return;
    // Taken only on the way open; taking it while open would save the grown bounds and the panel
    // could not shrink back.
    if (open)
        closedBounds = getBounds();
    // Must change before setBounds, which can call resized, and resized reads it.
    choicesOpen = open;
    for (auto& item : builtinItems)
        item.setVisible(open);

    if (open)
    {
        auto target = juce::Rectangle<int>(closedBounds.getX(), closedBounds.getY() - listHeight,
                                           closedBounds.getWidth(), closedBounds.getHeight() + listHeight);
        if (auto* parent = getParentComponent())
        {
            const int pw = parent->getWidth(), ph = parent->getHeight();
            // Keeps 8 pixels free on each side of the parent. Closed at (700, 250) in a 960 by 660
            // parent, the target is (700, 58) and 238 by 300: x stays under its limit of 714 and y
            // under 352, so nothing moves.
            const int width = juce::jmin(juce::jmax(pw - 16, 0), target.getWidth());
            const int height = juce::jmin(juce::jmax(ph - 16, 0), target.getHeight());
            const int x = target.getX() < 8 ? 8 : juce::jmin(target.getX(), juce::jmax(pw - 16 - target.getWidth(), 0) + 8);
            // When the closed panel starts above y = 200, the 192 pixels of list plus the 8 of
            // margin do not fit over it. The panel then starts at 8 and its body slides down:
            // closed at 150, the body moves to 8 + 192 = 200.
            const int y = closedBounds.getY() < 200
                              ? 8
                              : juce::jmin(closedBounds.getY() - listHeight, juce::jmax(ph - 16 - target.getHeight(), 0) + 8);
            target = { x, y, width, height };
        }
        setBounds(target);
    }
    else
    {
        setBounds(closedBounds);
    }
    // setBounds skips resized when the size stays the same, so the layout is run here for either
    // case.
    resized();
    repaint();
}

bool HrtfSettingsPopup::keyPressed(const juce::KeyPress& key)
{
    if (! isPlainEscape(key))
        return false;
    // The first Escape folds the list and a second hides the panel, which stays alive for its
    // owner.
    if (choicesOpen)
        showChoices(false);
    else
        setVisible(false);
    return true;
}

void HrtfSettingsPopup::resized()
{
    const int w = getWidth();
    const int o = choicesOpen ? listHeight : 0;
    originalCurveOption.setBounds(8, 35 + o, w - 16, 30);
    diffuseFieldOption.setBounds(8, 67 + o, w - 16, 30);
    builtinSelector.setBounds(w - 114, 7 + o, 106, 24);
    // Eight rows of 23 from y = 4 end at 188, leaving 4 pixels of the 192 below. The rows sit 2
    // pixels inside the 106-wide background on both sides.
    for (size_t i = 0; i < builtinItems.size(); ++i)
        builtinItems[i].setBounds(w - 112, 4 + 23 * (int) i, 102, 23);
}

void HrtfSettingsPopup::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    const int o = choicesOpen ? listHeight : 0;
    g.setColour(ui::panelRaised);
    // Only the body is filled; while the list is open, the space to its left stays unpainted and
    // shows what lies behind.
    g.fillRoundedRectangle(juce::Rectangle<int>(0, o, w, juce::jmax(h - o, 0)).toFloat(), 8.0f);
    if (choicesOpen)
    {
        juce::Graphics::ScopedSaveState saved(g);
        g.setOrigin(w - 114, 0);
        getLookAndFeel().drawPopupMenuBackground(g, 106, listHeight);
    }
    g.setColour(ui::text);
    g.setFont(juce::Font(11.0f, juce::Font::bold));
    g.drawText("HRTF Settings", juce::Rectangle<int>(14, 8 + o, 130, 22), juce::Justification::centredLeft, true);
}
} // namespace hlv
