// Renders every control in its states into one picture (build folder:
// tests/ui/snapshots/gallery.png and gallery@2x.png) and probes a few pixels
// away from text.

#include "UiTestSupport.h"
#include "ui/GearButton.h"
#include "ui/HlvClickableLabel.h"
#include "ui/HlvLookAndFeel.h"
#include "ui/HlvPalette.h"
#include "ui/HlvSwitchOnlyToggleButton.h"

#include <gtest/gtest.h>
#include <array>
#include <memory>

namespace
{
using juce::Rectangle;

// The colour is stored as a 64-bit integer because an opaque ARGB value such as 0xFFFFFFFF does
// not fit a signed 32-bit one.
void setAccent(juce::Component& c, juce::Colour accent)
{
    c.getProperties().set(hlv::uiProperty::accent, (juce::int64) accent.getARGB());
}

// Draws straight through the look-and-feel, for states a component only
// reaches under a real mouse (a pressed combo box, scrollbar thumbs, an open
// menu).
struct DrawnCell : juce::Component
{
    // Must be set before the first paint, since calling an empty std::function throws. The cell
    // passes itself in so that the function can ask for its size.
    std::function<void(juce::Graphics&, DrawnCell&)> draw;
    void paint(juce::Graphics& g) override { draw(g, *this); }
};

// The canvas for the picture. It owns the controls and the look-and-feel they inherit, and draws
// the section cards and captions itself, so controls, being children, appear on top of both.
class Gallery : public juce::Component
{
public:
    static constexpr int width = 980, height = 756;

    Gallery()
    {
        // Children without a look-and-feel of their own take the parent's, so the controls need no
        // setup one by one.
        setLookAndFeel(&lnf);
        setSize(width, height);
    }

    ~Gallery() override
    {
        // The controls are detached and destroyed while lnf still exists, then the gallery lets go
        // of lnf, because a look-and-feel has to outlive the components that use it.
        removeAllChildren();
        owned.clear();
        setLookAndFeel(nullptr);
    }

    // Builds a control from args, shows it at bounds shifted down by yOffset, and keeps ownership.
    // The returned reference stays valid for the gallery's lifetime, as the vector moves the
    // pointers and not the controls.
    template <typename ComponentType, typename... Args>
    ComponentType& add(Rectangle<int> bounds, Args&&... args)
    {
        auto c = std::make_unique<ComponentType>(std::forward<Args>(args)...);
        auto& ref = *c;
        addAndMakeVisible(ref);
        ref.setBounds(bounds.translated(0, yOffset));
        owned.push_back(std::move(c));
        return ref;
    }

    // A section card with its title, like the editor's page cards.
    void section(Rectangle<int> bounds, const juce::String& title, juce::Colour accent)
    {
        sections.push_back({ bounds.translated(0, yOffset), title, accent });
    }

    // The bounds already include yOffset and come in the order of the section calls, which decides
    // the numbers in the snapshot file names.
    std::vector<Rectangle<int>> sectionBounds() const
    {
        std::vector<Rectangle<int>> all;
        for (const auto& s : sections)
            all.push_back(s.bounds);
        return all;
    }

    // Small caption under a control naming its state.
    void caption(Rectangle<int> bounds, const juce::String& text)
    {
        captions.push_back({ bounds.translated(0, yOffset), text });
    }

    void paint(juce::Graphics& g) override
    {
        g.fillAll(hlv::ui::background);
        for (const auto& s : sections)
        {
            const auto card = s.bounds.toFloat();
            g.setColour(hlv::ui::panel);
            g.fillRoundedRectangle(card, 10.0f);
            g.setColour(hlv::ui::outline.withAlpha((juce::uint8) 0x80));
            // Moving the outline in by half a pixel puts the one-pixel stroke fully inside the
            // card instead of across its edge.
            g.drawRoundedRectangle(card.reduced(0.5f), 10.0f, 1.0f);
            g.setColour(s.accent);
            g.fillRoundedRectangle(card.getX() + 12.0f, card.getY() + 13.0f, 3.0f, 14.0f, 1.5f);
            g.setColour(hlv::ui::text);
            g.setFont(juce::Font(13.0f, juce::Font::bold));
            g.drawText(s.title, s.bounds.getX() + 22, s.bounds.getY() + 10, s.bounds.getWidth() - 30, 20,
                       juce::Justification::centredLeft);
        }
        g.setFont(juce::Font(10.5f));
        g.setColour(hlv::ui::textMuted);
        for (const auto& c : captions)
            g.drawText(c.text, c.bounds, juce::Justification::centredTop);
    }

    hlv::HlvLookAndFeel lnf;
    int yOffset = 0; // added to every y given from here on

private:
    struct Section
    {
        Rectangle<int> bounds;
        juce::String title;
        juce::Colour accent;
    };
    struct Caption
    {
        Rectangle<int> bounds;
        juce::String text;
    };
    std::vector<std::unique_ptr<juce::Component>> owned;
    std::vector<Section> sections;
    std::vector<Caption> captions;
};

// A control alone in a window with the mouse over it: its hover look, at
// the three scales the gallery is rendered at.
std::array<juce::Image, 3> hoveredSnapshots(juce::Component& control, juce::Point<int> mouse)
{
    // The control is not part of the gallery, so this host lends it the same kind of look-and-feel
    // for the pictures.
    juce::Component host;
    hlv::HlvLookAndFeel lnf;
    host.setLookAndFeel(&lnf);
    host.setSize(control.getWidth(), control.getHeight());
    host.addAndMakeVisible(control);
    control.setTopLeftPosition(0, 0);

    std::array<juce::Image, 3> images;
    {
        // The window lives only in this block, so it is gone before the host is taken apart.
        hlvtest::TestWindow window(host);
        window.moveTo(mouse);
        // Index 0, 1 and 2 hold the picture at scale 1, 2 and 3; ImageCell relies on this order.
        for (size_t i = 0; i < images.size(); ++i)
            images[i] = control.createComponentSnapshot(control.getLocalBounds(), true, (float) (i + 1));
        // Moves the mouse off the control before the window closes, so that it does not end with
        // the mouse still over it.
        window.moveTo({ -50, -50 });
    }
    // The control belongs to the caller and outlives the host, so it is detached first.
    host.removeAllChildren();
    // lnf is declared after host and so is destroyed before it; the host must drop its pointer
    // first.
    host.setLookAndFeel(nullptr);
    return images;
}

// Shows the snapshot made at the scale it is painted at, pixel for pixel.
struct ImageCell : juce::Component
{
    std::array<juce::Image, 3> images;
    void paint(juce::Graphics& g) override
    {
        // Scale 1 picks index 0, scale 2 index 1 and scale 3 index 2. Other scales are rounded and
        // limited to that range, and the picture is then resized to fit.
        const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
        const auto index = (size_t) juce::jlimit(0, 2, juce::roundToInt(scale) - 1);
        g.drawImage(images[index], getLocalBounds().toFloat());
    }
};

// Points in gallery coordinates, to be read from the picture rendered at scale 1. Those chosen
// after yOffset is set have to add it themselves, because they are worked out from unshifted
// rectangles.
struct Probes
{
    juce::Point<int> switchOnTrack, switchOffTrack, distanceBar, toggledTab, idleButtonBody, knobArc;
};

// Fills the gallery section by section and returns the points to probe. The gallery must outlive
// the drawing functions stored here, since several of them hold a reference to its look-and-feel.
Probes buildGallery(Gallery& gallery)
{
    Probes probes;
    auto& lnf = gallery.lnf;

    // Buttons -----------------------------------------------------------
    gallery.section({ 16, 16, 460, 156 }, "Buttons", hlv::ui::orange);
    {
        const char* names[] { "idle", "mouse over", "pressed", "toggled", "toggled cyan", "toggled, pressed" };
        for (int i = 0; i < 6; ++i)
        {
            const Rectangle<int> r(32 + i * 72, 52, 64, 28);
            auto& b = gallery.add<juce::TextButton>(r, i < 3 ? "Reset" : "Solo");
            // setState forces the look of a mouse state without a mouse, which works for buttons
            // but is not available for the combo box and sliders further down.
            if (i == 1) b.setState(juce::Button::buttonOver);
            if (i == 2 || i == 5) b.setState(juce::Button::buttonDown);
            if (i >= 3) b.setToggleState(true, juce::dontSendNotification);
            if (i == 4) setAccent(b, hlv::ui::cyan);
            if (i == 5) setAccent(b, hlv::ui::green);
            gallery.caption({ r.getX() - 6, 84, 76, 14 }, names[i]);
            // Five pixels from the left edge: inside the body, yet clear of the centred text.
            if (i == 0) probes.idleButtonBody = { r.getX() + 5, r.getCentreY() };
        }
        // The preset buttons show glyphs.
        auto& save = gallery.add<juce::TextButton>({ 32, 104, 44, 40 }, "Save");
        save.getProperties().set(hlv::uiProperty::presetIcon, "save");
        auto& saveDown = gallery.add<juce::TextButton>({ 84, 104, 44, 40 }, "Save");
        saveDown.getProperties().set(hlv::uiProperty::presetIcon, "save");
        saveDown.setState(juce::Button::buttonDown);
        auto& load = gallery.add<juce::TextButton>({ 136, 104, 44, 40 }, "Load");
        load.getProperties().set(hlv::uiProperty::presetIcon, "load");
        auto& loadOver = gallery.add<juce::TextButton>({ 188, 104, 44, 40 }, "Load");
        loadOver.getProperties().set(hlv::uiProperty::presetIcon, "load");
        loadOver.setState(juce::Button::buttonOver);
        gallery.caption({ 240, 118, 200, 14 }, "save, pressed, load, mouse over");
    }

    // Page tabs -----------------------------------------------------------
    gallery.section({ 492, 16, 472, 156 }, "Page tabs", hlv::ui::purple);
    {
        // Tabs stand on the window background; the current one runs into
        // the page's panel below.
        gallery.add<DrawnCell>({ 508, 48, 440, 44 }).draw = [](juce::Graphics& g, DrawnCell& c) {
            g.setColour(hlv::ui::background);
            g.fillRect(c.getLocalBounds());
        };
        // The tabs are added after the background strip, so they are painted over it.
        const char* names[] { "Main", "Routing", "Virtual Room", "Tracking" };
        for (int i = 0; i < 4; ++i)
        {
            const Rectangle<int> r(508 + i * 110, 56, 108, 36);
            auto& tab = gallery.add<juce::TextButton>(r, names[i]);
            tab.getProperties().set(hlv::uiProperty::folderTab, true);
            if (i == 0) tab.setToggleState(true, juce::dontSendNotification);
            if (i == 2) tab.setState(juce::Button::buttonOver);
            if (i == 3) tab.setState(juce::Button::buttonDown);
            // Two pixels above the tab's lower edge, where the current tab must already show the
            // panel colour it runs into.
            if (i == 0) probes.toggledTab = { r.getX() + 6, r.getBottom() - 2 };
        }
        gallery.caption({ 508, 112, 440, 14 }, "current page, idle, mouse over, pressed");
    }
    // Moves everything below down by 36. The first row ends at 16 + 156 = 172, and the next
    // sections, given at 152, now start at 188, which leaves the same gap of 16 as at the top.
    gallery.yOffset = 36;

    // Switches ----------------------------------------------------------
    gallery.section({ 16, 152, 460, 150 }, "Switches", hlv::ui::cyan);
    {
        struct S { const char* text; bool on; juce::Button::ButtonState state; juce::Colour accent; bool switchOnly; };
        const S switches[] {
            { "Tracking On", false, juce::Button::buttonNormal, hlv::ui::orange, false },
            { "Tracking On (mouse over)", false, juce::Button::buttonOver, hlv::ui::orange, false },
            { "Tracking On", true, juce::Button::buttonNormal, hlv::ui::orange, false },
            { "Use custom surface materials", true, juce::Button::buttonNormal, hlv::ui::cyan, true },
            { "Diffuse-field equalization (pressed)", true, juce::Button::buttonDown, hlv::ui::green, false },
            { "A label far too long for its switch to show completely", false, juce::Button::buttonNormal, hlv::ui::orange, false },
        };
        for (int i = 0; i < 6; ++i)
        {
            // Two columns of three rows: i = 2 starts the second row at x 32, y 188 + 34 = 222.
            const Rectangle<int> r(32 + (i % 2) * 220, 188 + (i / 2) * 34, 210, 24);
            // Both branches give a reference to the base class, so the settings below apply to
            // either kind of switch.
            juce::ToggleButton& t = switches[i].switchOnly ? gallery.add<HlvSwitchOnlyToggleButton>(r, switches[i].text)
                                                          : gallery.add<juce::ToggleButton>(r, switches[i].text);
            t.setToggleState(switches[i].on, juce::dontSendNotification);
            t.setState(switches[i].state);
            setAccent(t, switches[i].accent);
            // For i = 2 the point is x 32 + 6 = 38, y 234 + 36 = 270. The switched-off probe for i
            // = 0 is taken further right, at x 58, y 236.
            if (i == 2) probes.switchOnTrack = { r.getX() + 6, r.getCentreY() + gallery.yOffset };
            if (i == 0) probes.switchOffTrack = { r.getX() + 26, r.getCentreY() + gallery.yOffset };
        }
    }

    // Combo boxes and menu ------------------------------------------------
    gallery.section({ 492, 152, 472, 290 }, "Combo boxes and menu", hlv::ui::purple);
    {
        // Item ids count from 1, so id 4 selects "7.1.4". The id 0 is reserved by JUCE for no
        // selection.
        auto makeCombo = [](juce::ComboBox& combo) {
            combo.addItemList({ "2.0", "5.1", "7.1", "7.1.4", "9.1.4", "9.1.6" }, 1);
            combo.setSelectedId(4, juce::dontSendNotification);
        };
        auto& idle = gallery.add<juce::ComboBox>({ 508, 190, 140, 26 });
        makeCombo(idle);
        gallery.caption({ 508, 220, 140, 14 }, "idle");

        juce::ComboBox hovered;
        hovered.setSize(140, 26);
        makeCombo(hovered);
        // Only the three pictures are kept; the combo box itself goes out of scope at the end of
        // this block.
        gallery.add<ImageCell>({ 660, 190, 140, 26 }).images = hoveredSnapshots(hovered, { 70, 13 });
        gallery.caption({ 660, 220, 140, 14 }, "mouse over");

        auto& pressed = gallery.add<DrawnCell>({ 812, 190, 140, 26 });
        // The function needs a combo box to pass to the look-and-feel at every paint. A shared
        // pointer keeps it alive and, unlike a unique one, can be copied, which std::function
        // requires.
        pressed.draw = [&lnf, combo = std::make_shared<juce::ComboBox>()](juce::Graphics& g, DrawnCell& c) {
            combo->setSize(c.getWidth(), c.getHeight());
            lnf.drawComboBox(g, c.getWidth(), c.getHeight(), true, 0, 0, 0, 0, *combo);
            g.setColour(hlv::ui::text);
            g.setFont(juce::Font(11.0f));
            // A combo box shows its text through a child label, which drawComboBox does not paint,
            // so the text is drawn here.
            g.drawText("Nice Studio", 27, 1, c.getWidth() - 54, c.getHeight() - 2, juce::Justification::centred);
        };
        gallery.caption({ 812, 220, 140, 14 }, "pressed");

        auto& menu = gallery.add<DrawnCell>({ 508, 246, 260, 180 });
        menu.draw = [&lnf](juce::Graphics& g, DrawnCell& c) {
            lnf.drawPopupMenuBackground(g, c.getWidth(), c.getHeight());
            struct Item { const char* text; const char* shortcut; bool separator, active, highlighted, ticked; };
            const Item items[] {
                { "Nice Studio", "", false, true, false, true },
                { "Cabin Studio", "", false, true, true, false },
                { "Concrete Room", "Ctrl+3", false, true, false, false },
                { "", "", true, true, false, false },
                { "Heavy Polyester Treatment", "", false, false, false, false },
                { "Custom Materials (inactive, highlighted)", "", false, false, true, false },
            };
            // Starts 4 px down and stacks the rows: five items of 26 and a separator of 10 end at
            // 144, within the cell's height of 180.
            int y = 4;
            for (const auto& item : items)
            {
                const int h = item.separator ? 10 : 26;
                lnf.drawPopupMenuItem(g, { 0, y, c.getWidth(), h }, item.separator, item.active, item.highlighted,
                                      item.ticked, false, item.text, item.shortcut, nullptr, nullptr);
                y += h;
            }
        };
        gallery.caption({ 780, 250, 170, 14 }, "ticked, highlighted,");
        gallery.caption({ 780, 264, 170, 14 }, "shortcut, separator,");
        gallery.caption({ 780, 278, 170, 14 }, "inactive items");

        // Scrollbars: idle, mouse over, dragged.
        for (int i = 0; i < 3; ++i)
        {
            auto& bar = gallery.add<DrawnCell>({ 800 + i * 24, 300, 14, 120 });
            // i is captured by value because the function runs at paint time, long after the loop.
            // The thumb starts at 20, 40 and 60 with length 44, so the last one ends at 104 of
            // 120.
            bar.draw = [&lnf, i](juce::Graphics& g, DrawnCell& c) {
                juce::ScrollBar scrollbar(true);
                lnf.drawScrollbar(g, scrollbar, 0, 0, c.getWidth(), c.getHeight(), true, 20 + i * 20, 44, i >= 1, i == 2);
            };
        }
        auto& horizontal = gallery.add<DrawnCell>({ 880, 300, 72, 14 });
        horizontal.draw = [&lnf](juce::Graphics& g, DrawnCell& c) {
            juce::ScrollBar scrollbar(false);
            lnf.drawScrollbar(g, scrollbar, 0, 0, c.getWidth(), c.getHeight(), false, 10, 30, false, false);
        };
        gallery.caption({ 790, 424, 90, 14 }, "scrollbars");
    }

    // Knobs -----------------------------------------------------------------
    gallery.section({ 16, 318, 460, 206 }, "Knobs", hlv::ui::green);
    {
        struct K { double minimum, maximum, value; juce::Colour accent; const char* caption; };
        const K knobs[] {
            { -12.0, 12.0, 6.0, hlv::ui::orange, "+6 dB" },
            { -12.0, 12.0, -6.0, hlv::ui::cyan, "-6 dB" },
            { -12.0, 12.0, 0.0, hlv::ui::purple, "0 dB" },
            { 0.0, 1.0, 0.65, hlv::ui::green, "0..1 at 0.65" },
        };
        for (int i = 0; i < 4; ++i)
        {
            const Rectangle<int> r(28 + i * 84, 352, 80, 96);
            auto& knob = gallery.add<juce::Slider>(r, juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::TextBoxBelow);
            // The range must come before the value: a slider limits values to its current range,
            // which starts as 0 to 10, so -6 would otherwise end up as 0.
            knob.setRange(knobs[i].minimum, knobs[i].maximum, 0.01);
            knob.setValue(knobs[i].value, juce::dontSendNotification);
            knob.setTextBoxStyle(juce::Slider::TextBoxBelow, false, 70, 14);
            setAccent(knob, knobs[i].accent);
            gallery.caption({ r.getX(), 452, 80, 14 }, knobs[i].caption);
        }

        juce::Slider hovered(juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
        hovered.setRange(-12.0, 12.0);
        hovered.setValue(9.0, juce::dontSendNotification);
        setAccent(hovered, hlv::ui::orange);
        // The size is set by hand because this slider is photographed on its own and not placed by
        // the gallery.
        hovered.setSize(80, 80);
        gallery.add<ImageCell>({ 364, 352, 80, 80 }).images = hoveredSnapshots(hovered, { 40, 40 });
        gallery.caption({ 364, 452, 80, 14 }, "mouse over");

        // The arc's solid line at +6: two o'clock on the ring.
        const Rectangle<int> first(28, 352, 80, 82);
        // Worked out: the smaller side is 80, less 14 is 66, half of that is 33, less 3.5 gives a
        // ring radius of 29.5. The height 82 is the slider's 96 without its 14 px text box.
        const float ring = (std::max(std::min(80, 82) - 14, 12) / 2.0f) - 3.5f;
        // This is 0.3 pi, or 54 degrees clockwise from the top. With centre (68, 429), yOffset
        // included, the probe lands at about (92, 412).
        const float angle = 1.2f * juce::MathConstants<float>::pi * 0.25f;
        probes.knobArc = { (int) std::round(first.getCentreX() + ring * std::sin(angle)),
                           (int) std::round(first.getY() + gallery.yOffset + 41 - ring * std::cos(angle)) };

        for (int i = 0; i < 3; ++i)
        {
            auto& small = gallery.add<juce::Slider>({ 40 + i * 40, 480, 26, 26 }, juce::Slider::RotaryHorizontalVerticalDrag,
                                                    juce::Slider::NoTextBox);
            small.setRange(-12.0, 12.0);
            // Gives -12, 0 and 12: both ends of the range and the middle.
            small.setValue(-12.0 + 12.0 * i, juce::dontSendNotification);
        }
        gallery.caption({ 150, 486, 160, 14 }, "26 px knobs: no body");
    }

    // Distance slider --------------------------------------------------------
    gallery.section({ 16, 540, 460, 164 }, "Layout distance", hlv::ui::yellow);
    {
        // One value on either side of zero and zero itself, since the bar grows from the centre
        // and has no length there.
        const double values[] { -0.6, 0.0, 0.8 };
        const char* names[] { "closer", "centre: no bar", "further" };
        for (int i = 0; i < 3; ++i)
        {
            const Rectangle<int> r(32, 576 + i * 40, 300, 24);
            auto& s = gallery.add<juce::Slider>(r, juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
            s.getProperties().set(hlv::uiProperty::overallDistanceSlider, true);
            setAccent(s, hlv::ui::yellow);
            s.setRange(-1.0, 1.0);
            s.setValue(values[i], juce::dontSendNotification);
            gallery.caption({ 340, r.getY() + 5, 120, 14 }, names[i]);
            // The value 0.8 draws the bar to the right of the centre, so a point 40 px past it
            // lies on the bar: x 182 + 40 = 222, y 668 + 36 = 704.
            if (i == 2) probes.distanceBar = { r.getCentreX() + 40, r.getCentreY() + gallery.yOffset };
        }
    }

    // Labels, title, gears -----------------------------------------------------
    gallery.section({ 492, 458, 472, 246 }, "Labels, title and gears", hlv::ui::brandBlue);
    {
        auto& title = gallery.add<HlvClickableLabel>({ 508, 494, 260, 36 });
        title.setText("Halvora HLV", juce::dontSendNotification);
        title.setFont(juce::Font(26.0f, juce::Font::bold));
        title.getProperties().set(hlv::uiProperty::aboutTitle, true);

        for (int i = 0; i < 3; ++i)
        {
            auto& gear = gallery.add<hlv::GearButton>({ 780 + i * 40, 500, 26, 26 }, "About HLV");
            // The three small gears show the three button states in the order the caption names
            // them.
            gear.setState(i == 0 ? juce::Button::buttonNormal : i == 1 ? juce::Button::buttonOver : juce::Button::buttonDown);
        }
        gallery.add<hlv::GearButton>({ 900, 492, 40, 40 }, "HRTF Settings");
        gallery.caption({ 770, 534, 180, 14 }, "idle, over, pressed, 40 px");

        auto& link = gallery.add<HlvClickableLabel>({ 508, 544, 260, 20 });
        link.setText("Update available: version 1.3.0", juce::dontSendNotification);
        link.setFont(juce::Font(12.5f));
        link.setColour(juce::Label::textColourId, hlv::ui::cyan);

        auto& plain = gallery.add<juce::Label>({ 508, 574, 200, 20 }, juce::String(), "Room width 5.30 m");
        plain.setFont(juce::Font(12.5f));
        auto& disabled = gallery.add<juce::Label>({ 508, 598, 200, 20 }, juce::String(), "Disabled label");
        disabled.setFont(juce::Font(12.5f));
        // Shows how the look-and-feel draws a label that is not enabled; its font matches the
        // plain label above, so the two can be compared.
        disabled.setEnabled(false);
        auto& backed = gallery.add<juce::Label>({ 508, 622, 200, 22 }, juce::String(), "Label with a background");
        backed.setFont(juce::Font(12.5f));
        backed.setColour(juce::Label::backgroundColourId, hlv::ui::panelRaised);
        gallery.caption({ 720, 578, 230, 14 }, "link, plain, disabled, filled");

        auto& editor = gallery.add<juce::TextEditor>({ 508, 654, 200, 24 });
        editor.setText("Preset name");
        gallery.caption({ 720, 660, 230, 14 }, "text editor (framework drawing)");
    }

    return probes;
}

// Compares the channels one by one and leaves alpha out. The tolerance is the largest difference
// allowed in a channel, on the scale 0 to 255.
void expectPixel(const juce::Image& image, juce::Point<int> at, juce::Colour expected, int tolerance, const char* what)
{
    const auto got = image.getPixelAt(at.x, at.y);
    EXPECT_NEAR(got.getRed(), expected.getRed(), tolerance) << what;
    EXPECT_NEAR(got.getGreen(), expected.getGreen(), tolerance) << what;
    EXPECT_NEAR(got.getBlue(), expected.getBlue(), tolerance) << what;
}

TEST(Gallery, EveryControlInItsStates)
{
    // Stays in force for the whole test, so the pictures are drawn with EDR off and the probes can
    // be compared with palette colours.
    hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
    Gallery gallery;
    // Text resolves through the default look-and-feel: the window's face.
    juce::LookAndFeel::setDefaultLookAndFeel(&gallery.lnf);
    const auto probes = buildGallery(gallery);

    const auto image = hlvtest::renderComponent(gallery);
    const auto file = hlvtest::writeSnapshot(image, "gallery");
    hlvtest::writeSnapshot(hlvtest::renderComponent(gallery, 2.0f), "gallery@2x");
    int sectionNumber = 0;
    // Each section is also saved on its own at three times the size, which is why hovered controls
    // are photographed at scale 3 as well.
    for (const auto& bounds : gallery.sectionBounds())
        hlvtest::writeSnapshot(gallery.createComponentSnapshot(bounds, true, 3.0f),
                               "gallery-section" + juce::String(++sectionNumber) + "@3x");
    // The default must be given back before the gallery, which owns lnf, is destroyed. It is done
    // ahead of the ASSERT below because a failing ASSERT leaves the function at once and would
    // skip it.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    // Drops cached typefaces that were found through lnf, so that later tests look up their own.
    juce::Typeface::clearTypefaceCache();

    ASSERT_TRUE(file.existsAsFile());
    EXPECT_EQ(image.getWidth(), Gallery::width);

    expectPixel(image, probes.switchOnTrack, hlv::ui::orange, 2, "switch track on");
    expectPixel(image, probes.switchOffTrack, hlv::ui::grid, 2, "switch track off");
    expectPixel(image, probes.distanceBar, hlv::ui::yellow, 2, "distance value bar");
    expectPixel(image, probes.toggledTab, hlv::ui::panel, 2, "current page tab");
    // The wide tolerance allows for the point being rounded to a whole pixel on a thin, curved and
    // smoothed line.
    expectPixel(image, probes.knobArc, hlv::ui::orange, 40, "knob arc");

    // The idle body's gradient runs from 0xFF383A3F to 0xFF303236.
    const auto body = image.getPixelAt(probes.idleButtonBody.x, probes.idleButtonBody.y);
    // Any height within the gradient passes, as the probe does not pin where between the two ends
    // it falls.
    EXPECT_GE(body.getRed(), 0x30);
    EXPECT_LE(body.getRed(), 0x38);

    // Text drawn in each of a few text-only areas.
    const Rectangle<int> textAreas[] { { 508, 530, 150, 36 }, { 508, 610, 150, 20 }, { 32, 52, 64, 28 },
                                       { 508, 56, 100, 36 } };
    // The areas are the title, the plain label, the idle button and the first tab. The title and
    // label have the offset of 36 added: 494 + 36 = 530 and 574 + 36 = 610.
    for (const auto& area : textAreas)
    {
        int bright = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (image.getPixelAt(x, y).getBrightness() > 0.6f)
                    ++bright;
        // More than 20 bright pixels show that glyphs were really drawn; a missing font would
        // leave the dark area empty.
        EXPECT_GT(bright, 20) << area.toString();
    }
}
} // namespace
