/*
 * Holds one set of JUCE controls at a single size and hands out closures that each paint one
 * control, or one look-and-feel element, in one state. The constructor hangs the controls under a
 * parent that carries the look-and-feel and tags some of them with properties. all() then either
 * calls the look-and-feel's draw methods with chosen flags or paints a whole component with its
 * children. The closures refer back to this object and its controls, so it must outlive the list.
 * Several of them set a shared control's state just before painting, so two must not run at the
 * same time.
 */
#include "ControlDrawings.h"

namespace hlvtest
{
ControlDrawings::ControlDrawings(int w, int h, const juce::var& accent) : width(w), height(h)
{
    parent.setLookAndFeel(&lnf);
    // The parent is 40 px larger than the controls, and at least 41 px each way: a 0 x 16 control
    // still gets a 41 x 56 parent.
    parent.setSize(std::max(w, 1) + 40, std::max(h, 1) + 40);

    juce::Component* controls[] { &button, &tab, &save, &load, &toggle, &switchOnly, &combo, &bipolarKnob,
                                  &unipolarKnob, &distance, &plainLinear, &label, &disabledLabel, &title,
                                  &link, &gear, &vertical, &horizontal };
    for (auto* c : controls)
    {
        parent.addAndMakeVisible(c);
        c->setBounds(0, 0, w, h);
        // A void accent leaves the property absent instead of storing a void value under its name.
        if (! accent.isVoid())
            c->getProperties().set(hlv::uiProperty::accent, accent);
    }

    tab.getProperties().set(hlv::uiProperty::folderTab, true);
    save.getProperties().set(hlv::uiProperty::presetIcon, "save");
    load.getProperties().set(hlv::uiProperty::presetIcon, "load");

    // Ids count up from 1, so id 4 below is "7.1.4".
    combo.addItemList({ "2.0", "5.1", "7.1", "7.1.4", "9.1.4", "9.1.6" }, 1);
    combo.setSelectedId(4, juce::dontSendNotification);

    bipolarKnob.setRange(-12.0, 12.0);
    bipolarKnob.setValue(6.0, juce::dontSendNotification);
    unipolarKnob.setRange(0.0, 1.0);
    unipolarKnob.setValue(0.4, juce::dontSendNotification);
    // This tag is what sets the slider apart from plainLinear, which has the same style and text
    // box setting.
    distance.getProperties().set(hlv::uiProperty::overallDistanceSlider, true);
    distance.setRange(-1.0, 1.0);
    distance.setValue(0.3, juce::dontSendNotification);

    disabledLabel.setEnabled(false);
    title.setText("Halvora HLV", juce::dontSendNotification);
    title.getProperties().set(hlv::uiProperty::aboutTitle, true);
    link.setText("Version 1.3.0 available", juce::dontSendNotification);

    vertical.setRangeLimits(0.0, 100.0);
    // The second argument is a size, not an end: this thumb covers 20 to 50, the horizontal one 50
    // to 75.
    vertical.setCurrentRange(20.0, 30.0);
    horizontal.setRangeLimits(0.0, 100.0);
    horizontal.setCurrentRange(50.0, 25.0);
}

ControlDrawings::~ControlDrawings()
{
    // After this the controls no longer find lnf through the parent while the members are
    // destroyed: controls first, then parent, then lnf.
    parent.setLookAndFeel(nullptr);
}

// Names label the entries but are not unique: sixteen are called "popup menu item", and the
// toggles' names leave out over and down.
std::vector<ControlDrawing> ControlDrawings::all()
{
    std::vector<ControlDrawing> drawings;
    const int w = width, h = height;
    const bool flags[] { false, true };

    // c refers to a member control, so the closure's reference stays valid after this helper has
    // returned.
    auto whole = [&](juce::String name, juce::Component& c, float overhang = 0.0f) {
        drawings.push_back({ name, overhang, [&c](juce::Graphics& g) { c.paintEntireComponent(g, false); } });
    };

    for (auto* b : { &button, &tab, &save, &load })
        for (bool on : flags)
            for (bool highlighted : flags)
                for (bool down : flags)
                    drawings.push_back({ b->getButtonText() + (on ? " on" : " off") + (highlighted ? " over" : "") + (down ? " down" : ""),
                                         b == &save ? 13.0f : 2.0f, // the "+" badge; the tab's bottom strip
                                         [this, b, on, highlighted, down](juce::Graphics& g) {
                                             // Set at paint time, because the eight closures for a
                                             // button share it; set while building the list, they
                                             // would all paint the last state.
                                             b->setToggleState(on, juce::dontSendNotification);
                                             lnf.drawButtonBackground(g, *b, b->findColour(juce::TextButton::buttonColourId),
                                                                      highlighted, down);
                                             lnf.drawButtonText(g, *b, highlighted, down);
                                         } });

    // The cast gives both entries one pointer type, which the braced list needs.
    for (auto* t : { &toggle, static_cast<juce::ToggleButton*>(&switchOnly) })
        for (bool on : flags)
            for (bool highlighted : flags)
                for (bool down : flags)
                    // The switch keeps its 32 x 16 px centred on the height.
                    drawings.push_back({ t->getButtonText() + (on ? " on" : " off"), 8.0f,
                                         [this, t, on, highlighted, down](juce::Graphics& g) {
                                             t->setToggleState(on, juce::dontSendNotification);
                                             lnf.drawToggleButton(g, *t, highlighted, down);
                                         } });

    for (bool down : flags)
        drawings.push_back({ "combo box", 24.0f, [this, w, h, down](juce::Graphics& g) {
                                // The four zeros are the arrow button's rectangle. This paints the
                                // box alone; the entry after it includes the text.
                                lnf.drawComboBox(g, w, h, down, 0, 0, 0, 0, combo);
                            } });
    whole("combo box with text", combo, 24.0f);

    drawings.push_back({ "popup menu background", 0.0f, [this, w, h](juce::Graphics& g) { lnf.drawPopupMenuBackground(g, w, h); } });
    for (bool separator : flags)
        for (bool active : flags)
            for (bool highlighted : flags)
                for (bool ticked : flags)
                    // The tick keeps its size in any item.
                    drawings.push_back({ "popup menu item", 5.0f, [=](juce::Graphics& g) {
                                            const juce::Colour custom(0xFFFFFFFFu);
                                            // Ticked also adds the shortcut text and highlighted
                                            // also adds a text colour, so both optional arguments
                                            // occur present and absent.
                                            lnf.drawPopupMenuItem(g, { 0, 0, w, h }, separator, active, highlighted, ticked, true,
                                                                  "Nice Studio", ticked ? "Ctrl+1" : "", nullptr,
                                                                  highlighted ? &custom : nullptr);
                                        } });

    for (bool over : flags)
        for (bool down : flags)
        {
            // The thumb's start and length are passed in directly, in whole pixels: h = 16 gives
            // start 4 and length 5, and h below 3 gives length 0.
            drawings.push_back({ "vertical scrollbar", 0.0f, [=](juce::Graphics& g) {
                                    lnf.drawScrollbar(g, vertical, 0, 0, w, h, true, h / 4, h / 3, over, down);
                                } });
            drawings.push_back({ "horizontal scrollbar", 0.0f, [=](juce::Graphics& g) {
                                    lnf.drawScrollbar(g, horizontal, 0, 0, w, h, false, w / 2, w / 4, over, down);
                                } });
        }

    // The knob's ring never gets smaller than 12 px; the distance thumb's glow
    // reaches 8 px left of the thumb.
    whole("bipolar knob", bipolarKnob, 6.5f);
    whole("unipolar knob", unipolarKnob, 6.5f);
    // The thumb goes to the left end, the middle and the right end, whatever the slider's own
    // value: 0, 100 and 200 for w = 200.
    for (float position : { 0.0f, 0.5f * (float) w, (float) w })
        drawings.push_back({ "distance slider", 9.0f, [this, w, h, position](juce::Graphics& g) {
                                lnf.drawLinearSlider(g, 0, 0, w, h, position, 0.0f, (float) w,
                                                     juce::Slider::LinearHorizontal, distance);
                            } });
    whole("plain linear slider", plainLinear, 20.0f);

    whole("label", label);
    whole("disabled label", disabledLabel);
    whole("title", title, 1.0f);
    whole("link", link);

    for (auto state : { juce::Button::buttonNormal, juce::Button::buttonOver, juce::Button::buttonDown })
        drawings.push_back({ "gear", 1.0f, [this, state](juce::Graphics& g) {
                                gear.setState(state);
                                gear.paintEntireComponent(g, false);
                            } });

    return drawings;
}
} // namespace hlvtest
