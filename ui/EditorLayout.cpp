// The editor's pages: the scaling into the window, where each widget sits,
// the page change, and the background with its cards and tile strips.
#include "ui/PluginEditor.h"

#include "plugin/PluginProcessor.h"
#include "ui/HdrRenderState.h"
#include "ui/HlvPalette.h"

#include <algorithm>
#include <cmath>

namespace
{
using juce::Rectangle;

// Shared by the room size cards of the main and the virtual room page, so both read the same.
const juce::String roomSizeTitle { "ROOM SIZE  |  metres  |  2.00 - 20.00" };

// Tiles of one strip share a row, a height and lie at most 64 px apart.
bool continuesStrip(const Rectangle<float>& strip, const Rectangle<float>& tile)
{
    // The gap is measured from the strip's right edge as it has grown so far; an overlapping tile
    // gives a negative gap and also joins. On the main page the input gain tile ends at 225 and
    // the output gain tile starts at 275, so the 50 px gap still makes one strip.
    return std::abs(tile.getY() - strip.getY()) <= 1.0f && std::abs(tile.getHeight() - strip.getHeight()) <= 1.0f
        && tile.getX() - strip.getRight() <= 64.0f;
}

Rectangle<float> unionOf(const Rectangle<float>& a, const Rectangle<float>& b)
{
    // An empty rectangle adds nothing to the union; if both are empty, the first one comes back.
    if (b.isEmpty())
        return a;
    if (a.isEmpty())
        return b;
    return a.getUnion(b);
}
} // namespace

// Fits the design area into the window without distortion and centres it. Both the content
// component and the painted background go through this transform, which is what keeps widgets and
// cards aligned. A window twice as wide as the design but of equal height gives scale 1, tx =
// designWidth / 2 and ty = 0.
juce::AffineTransform HalvoraAudioProcessorEditor::designTransform(int windowWidth, int windowHeight)
{
    // The smaller of the two ratios wins, so the design fits in both directions and the spare
    // space is left over in the other one.
    const float scale = juce::jmin((float) windowWidth / (float) designWidth, (float) windowHeight / (float) designHeight);
    const float tx = ((float) windowWidth - (float) designWidth * scale) / 2.0f;
    const float ty = ((float) windowHeight - (float) designHeight * scale) / 2.0f;
    return juce::AffineTransform::scale(scale).translated(tx, ty);
}

// Splits a tile into a label of at most 21 px on top and the knob below it, with 5 px kept free
// above and below. The tile { 30, 309, 195, 100 } leaves e = 90 and lh = 21, so the label gets
// (37, 314, 181, 21) and the knob (40, 335, 175, 69). The jmax calls keep sizes from going
// negative in a tiny tile.
void HalvoraAudioProcessorEditor::layoutKnob(Rectangle<int> area, juce::Label& label, juce::Slider& knob)
{
    // Records the tile for paint(), which merges neighbouring tiles into one strip. A knob placed
    // without this function gets no strip behind it.
    controlTiles.push_back(area.toFloat());
    label.setJustificationType(juce::Justification::centred);
    const int e = juce::jmax(0, area.getHeight() - 10);
    const int lh = juce::jmin(e, 21);
    label.setBounds(area.getX() + 7, area.getY() + 5, juce::jmax(0, area.getWidth() - 14), lh);
    knob.setBounds(area.getX() + 10, area.getY() + 5 + lh, juce::jmax(0, area.getWidth() - 20), e - lh);
}

// Lays out the header and then the active page, all in design units; the window size enters only
// through the transform. It also runs on a page change, when the window size stays the same, so it
// must be able to run repeatedly without piling up state.
void HalvoraAudioProcessorEditor::resized()
{
    contentComponent.setTransform({});
    contentComponent.setBounds(0, 0, designWidth, designHeight);
    contentComponent.setTransform(designTransform(getWidth(), getHeight()));

    // The page layouts only append to these two lists. Without clearing them first, cards and
    // strips of the previous page would be painted again.
    controlTiles.clear();
    sections.clear();

    presetNameLabel.setBounds(910, 82, 202, 39);
    savePresetButton.setBounds(1122, 79, 42, 42);
    loadPresetButton.setBounds(1176, 79, 42, 42);
    titleLabel.setBounds(20, 13, 1200, 34);
    // The gear follows the measured title, rounded up to a whole pixel plus 12 px of space, so a
    // change of title text or font moves it at the next layout.
    const int gx = titleLabel.getX() + (int) std::ceil(titleLabel.getFont().getStringWidthFloat(titleLabel.getText())) + 12;
    aboutGearButton.setBounds(gx, titleLabel.getBottom() - 26, 26, 26);
    // With the title's bottom at 47 the gear starts at 21 and this notice at 4, so it ends at 19,
    // two pixels above the gear.
    updateNotice.setBounds(gx, aboutGearButton.getY() - 17, 132, 15);

    // An open settings popup does not survive a layout pass, so neither resizing nor changing the
    // page leaves one at an outdated place.
    hrtfSettingsPopup.reset();
    hpeqSettingsPopup.reset();

    makerLabel.setBounds(20, 52, 1200, 16);
    for (int i = 0; i < (int) pageTabButtons.size(); ++i)
        pageTabButtons[(size_t) i].setBounds(20 + 156 * i, 84, 156, 45);

    // Widgets that belong only to other pages keep their old bounds; they are hidden until their
    // page is laid out again.
    switch (activePage)
    {
        case Page::main: layoutMainPage(); break;
        case Page::routing: layoutRoutingPage(); break;
        case Page::virtualRoom: layoutVirtualRoomPage(); break;
        case Page::tracking: layoutTrackingPage(); break;
    }
}

// Several widgets placed here, such as the room preset box, the size fields and the top view, also
// appear on other pages with different bounds. Each page layout therefore has to place all the
// shared widgets it shows, because they arrive with the bounds of the page shown before.
void HalvoraAudioProcessorEditor::layoutMainPage()
{
    using namespace hlv::ui;
    // Cards are only recorded here; paint() draws them in this order and puts the knob strips on
    // top afterwards.
    sections.push_back({ { 20, 147, 510, 124 }, "SCENE", orange });
    sections.push_back({ { 20, 283, 510, 134 }, "I/O", red });
    sections.push_back({ { 20, 429, 510, 134 }, "SPATIAL FIELD", cyan });
    sections.push_back({ { 20, 575, 510, 156 }, "REVERB SHAPING", purple });
    sections.push_back({ { 548, 588, 672, 68 }, roomSizeTitle, orange });
    sections.push_back({ { 548, 656, 672, 52 }, "LAYOUT DISTANCE", cyan });

    speakerLayoutLabel.setBounds(30, 173, 239, 18);
    speakerLayoutBox.setBounds(30, 196, 239, 26);
    roomPresetLabel.setBounds(281, 173, 239, 18);
    roomPresetBox.setBounds(281, 196, 239, 26);
    recenterButton.setBounds(30, 229, 158, 28);
    resetSpeakersButton.setBounds(196, 229, 158, 28);
    trackingToggle.setBounds(362, 229, 158, 28);

    // The two gain tiles leave 50 px between them for the input meter, which is 46 px wide. That
    // stays below the 64 px limit of continuesStrip(), so both knobs share one strip; moving them
    // further apart would split it.
    layoutKnob({ 30, 309, 195, 100 }, inputGainLabel, inputGainSlider);
    inputMeter.setBounds(227, 310, 46, 98);
    layoutKnob({ 275, 309, 195, 100 }, outputGainLabel, outputGainSlider);
    outputMeter.setBounds(472, 310, 46, 98);

    // Tiles are 116 px wide and start 117 px apart, leaving one pixel between neighbours, where
    // paint() centres the divider.
    layoutKnob({ 42, 455, 116, 100 }, ambienceLabel, ambienceSlider);
    layoutKnob({ 159, 455, 116, 100 }, distanceLabel, distanceSlider);
    layoutKnob({ 276, 455, 116, 100 }, roomInfluenceLabel, roomInfluenceSlider);
    layoutKnob({ 393, 455, 116, 100 }, mixLabel, mixSlider);

    const std::pair<juce::Label*, juce::Slider*> reverbShaping[] = {
        { &lowCutLabel, &lowCutSlider },
        { &highCutLabel, &highCutSlider },
        { &directionalReverbLabel, &directionalReverbSlider },
        { &earlyReflectionsLabel, &earlyReflectionsSlider },
        { &reverbLabel, &reverbSlider },
    };
    // Five tiles of 97 px at a step of 98: the first starts at 31 and the last at 423, ending at
    // 520, ten pixels inside the card's right edge. The loop bound must match the number of pairs
    // above.
    for (int i = 0; i < 5; ++i)
        layoutKnob({ 31 + 98 * i, 601, 97, 122 }, *reverbShaping[i].first, *reverbShaping[i].second);

    loadSofaButton.setBounds(20, 741, 94, 36);
    hrtfGearButton.setBounds(119, 746, 26, 26);
    hrtfStatusLabel.setBounds(154, 741, 376, 36);
    loadHpeqButton.setBounds(20, 785, 94, 36);
    hpeqGearButton.setBounds(119, 790, 26, 26);
    hpeqStatusLabel.setBounds(154, 785, 376, 36);

    alignLevelsButton.setBounds(1084, 614, 126, 24);
    roomWidthLabel.setBounds(558, 614, 24, 34);
    roomWidthEditor.setBounds(582, 614, 139, 24);
    roomLengthLabel.setBounds(733, 614, 24, 34);
    roomLengthEditor.setBounds(757, 614, 139, 24);
    roomHeightLabel.setBounds(908, 614, 24, 34);
    roomHeightEditor.setBounds(932, 614, 139, 24);
    overallDistanceSlider.setBounds(558, 682, 652, 18);
    roomTopView.setBounds(548, 147, 672, 441);
    speakerCoordinatesView.setBounds(548, 714, 672, 118);
}

// Gives the grid a size that fits the current input and speaker counts, then places the controls
// around it. refreshRoutingGridSize() repeats the same size check while this page is open, so
// counts that change later are followed too.
void HalvoraAudioProcessorEditor::layoutRoutingPage()
{
    auto& matrix = audioProcessor.getRoutingMatrix();
    const auto wanted = hlv::RoutingMatrixComponent::boundsFor(matrix.inputCount.load(std::memory_order_acquire),
                                                            matrix.speakerCount.load(std::memory_order_acquire));
    // Resizing only on a real difference spares the grid needless layout work.
    if (routingGrid.getWidth() != wanted.getWidth() || routingGrid.getHeight() != wanted.getHeight())
        routingGrid.setSize(wanted.getWidth(), wanted.getHeight());

    routingHintLabel.setBounds(20, 147, 930, 32);
    autoMapButton.setBounds(950, 147, 86, 32);
    clearRoutingButton.setBounds(1040, 147, 80, 32);
    resetRoutingButton.setBounds(1124, 147, 86, 32);
    routingViewport.setBounds(20, 185, 1200, 647);
}

// Uses the same room size widgets as the main page in a narrower card, and adds the mode knobs and
// the surface materials. It relies on resized() having emptied the card and tile lists.
void HalvoraAudioProcessorEditor::layoutVirtualRoomPage()
{
    using namespace hlv::ui;
    roomModeResponseView.setBounds(20, 147, 1200, 196);

    sections.push_back({ { 20, 353, 500, 178 }, "ROOM MODES", cyan });
    // On this page the label stands to the left of its box, not above it as on the main page,
    // hence the left alignment.
    roomPresetLabel.setJustificationType(juce::Justification::centredLeft);
    roomPresetLabel.setBounds(30, 379, 86, 28);
    roomPresetBox.setBounds(116, 379, 178, 28);
    layoutKnob({ 71, 415, 132, 108 }, roomModesLabel, roomModesSlider);
    layoutKnob({ 204, 415, 132, 108 }, modeMaxFrequencyLabel, modeMaxFrequencySlider);
    layoutKnob({ 337, 415, 132, 108 }, modalDampingLabel, modalDampingSlider);

    sections.push_back({ { 534, 353, 260, 479 }, "SURFACE MATERIALS", orange });
    customMaterialsToggle.setBounds(544, 379, 240, 24);
    // Six rows at a step of 30 px: the first starts at 410, the last at 560 and ends at 590, which
    // leaves 8 px before the summary at 598.
    for (int i = 0; i < 6; ++i)
    {
        surfaceMaterialLabels[(size_t) i].setBounds(544, 410 + 30 * i, 104, 30);
        surfaceMaterialBoxes[(size_t) i].setBounds(648, 410 + 30 * i, 136, 23);
    }
    roomMaterialSummaryLabel.setBounds(544, 598, 240, 38);

    sections.push_back({ { 20, 544, 500, 64 }, roomSizeTitle, orange });
    alignLevelsButton.setBounds(418, 570, 92, 22);
    roomWidthLabel.setBounds(30, 570, 20, 30);
    roomWidthEditor.setBounds(50, 570, 101, 22);
    roomLengthLabel.setBounds(159, 570, 20, 30);
    roomLengthEditor.setBounds(179, 570, 101, 22);
    roomHeightLabel.setBounds(288, 570, 20, 30);
    roomHeightEditor.setBounds(308, 570, 101, 22);

    sections.push_back({ { 20, 621, 500, 48 }, "LAYOUT DISTANCE", cyan });
    overallDistanceSlider.setBounds(30, 647, 480, 14);
    speakerCoordinatesView.setBounds(20, 687, 500, 145);
    roomTopView.setBounds(808, 353, 412, 479);
}

// This page records no cards and no knob tiles, so paint() draws just the window background and
// the main panel behind its widgets.
void HalvoraAudioProcessorEditor::layoutTrackingPage()
{
    cameraPreview.setBounds(20, 147, 696, 685);
    trackingPageToggle.setBounds(732, 147, 105, 28);
    cameraBox.setBounds(843, 147, 281, 28);
    trackingRecenterButton.setBounds(1130, 147, 90, 28);
    trackingStatusLabel.setBounds(732, 183, 488, 118);
    roomTopView.setBounds(732, 309, 488, 523);
}

// Lists the widgets a page shows, as plain pointers to the editor's own members; the caller owns
// nothing. A widget placed by a page layout has to be listed here as well, or setActivePage() will
// not manage its visibility for that page. The title, the tabs and the preset controls are left
// out, so a page change does not touch them.
std::vector<juce::Component*> HalvoraAudioProcessorEditor::pageWidgets(Page page)
{
    auto& e = *this;
    std::vector<juce::Component*> widgets;
    // Appends the widgets shared by the main and virtual room pages. It must be called after the
    // assignment to widgets in a case, since that assignment replaces the whole list.
    auto roomSizeCard = [&e, &widgets] {
        for (juce::Component* c : std::initializer_list<juce::Component*> {
                 &e.roomTopView, &e.speakerCoordinatesView, &e.alignLevelsButton, &e.roomWidthLabel, &e.roomWidthEditor,
                 &e.roomLengthLabel, &e.roomLengthEditor, &e.roomHeightLabel, &e.roomHeightEditor,
                 &e.overallDistanceSlider })
            widgets.push_back(c);
    };

    switch (page)
    {
        case Page::main:
            widgets = { &e.speakerLayoutLabel, &e.speakerLayoutBox, &e.roomPresetLabel, &e.roomPresetBox,
                        &e.recenterButton, &e.resetSpeakersButton, &e.trackingToggle, &e.inputGainLabel,
                        &e.inputGainSlider, &e.outputGainLabel, &e.outputGainSlider, &e.inputMeter, &e.outputMeter,
                        &e.ambienceLabel, &e.ambienceSlider, &e.distanceLabel, &e.distanceSlider,
                        &e.roomInfluenceLabel, &e.roomInfluenceSlider, &e.mixLabel, &e.mixSlider, &e.lowCutLabel,
                        &e.lowCutSlider, &e.highCutLabel, &e.highCutSlider, &e.directionalReverbLabel,
                        &e.directionalReverbSlider, &e.earlyReflectionsLabel, &e.earlyReflectionsSlider,
                        &e.reverbLabel, &e.reverbSlider, &e.loadSofaButton, &e.hrtfGearButton, &e.hrtfStatusLabel,
                        &e.loadHpeqButton, &e.hpeqGearButton, &e.hpeqStatusLabel };
            roomSizeCard();
            break;
        case Page::routing:
            widgets = { &e.routingHintLabel, &e.autoMapButton, &e.clearRoutingButton, &e.resetRoutingButton,
                        &e.routingViewport };
            break;
        case Page::virtualRoom:
            widgets = { &e.roomModeResponseView, &e.roomPresetLabel, &e.roomPresetBox, &e.roomModesLabel,
                        &e.roomModesSlider, &e.modeMaxFrequencyLabel, &e.modeMaxFrequencySlider,
                        &e.modalDampingLabel, &e.modalDampingSlider, &e.customMaterialsToggle,
                        &e.roomMaterialSummaryLabel };
            for (size_t s = 0; s < 6; ++s)
            {
                widgets.push_back(&e.surfaceMaterialLabels[s]);
                widgets.push_back(&e.surfaceMaterialBoxes[s]);
            }
            roomSizeCard();
            break;
        case Page::tracking:
            widgets = { &e.trackingPageToggle, &e.cameraBox, &e.trackingRecenterButton, &e.trackingStatusLabel,
                        &e.cameraPreview, &e.roomTopView };
            break;
    }
    return widgets;
}

// Joins the lists of the four pages, keeping the first occurrence of each widget. The top view,
// for example, is listed by three pages but comes back once.
std::vector<juce::Component*> HalvoraAudioProcessorEditor::allPageWidgets()
{
    std::vector<juce::Component*> all;
    for (auto page : { Page::main, Page::routing, Page::virtualRoom, Page::tracking })
        for (auto* widget : pageWidgets(page))
            if (std::find(all.begin(), all.end(), widget) == all.end())
                all.push_back(widget);
    return all;
}

// Switches the page in a fixed order: the state first, then visibility, then layout, and last the
// graph. resized() and refreshRoomModeResponse() both read activePage, so it has to be set before
// either of them runs.
void HalvoraAudioProcessorEditor::setActivePage(Page page)
{
    activePage = page;
    // Marks the graph as outdated so it is redrawn on entering the page even when none of its
    // inputs changed in the meantime.
    if (page == Page::virtualRoom)
        roomModeResponseDirty = true;

    for (size_t i = 0; i < pageTabButtons.size(); ++i)
    {
        // The button index is taken as the Page value, so the tabs must keep the order of the
        // enum. Setting the state without notification keeps this from setting off button
        // callbacks.
        pageTabButtons[i].setToggleState((Page) i == page, juce::dontSendNotification);
        pageTabButtons[i].repaint();
    }

    // Editing in the top view is limited to the two pages that also show the coordinates and size
    // fields; on the tracking page it is display only.
    roomTopView.editable = page == Page::main || page == Page::virtualRoom;
    roomTopView.labelMenuEnabled = page == Page::main;
    // Has the cursor looked up again at once, without waiting for the mouse to move.
    roomTopView.updateMouseCursor();

    hrtfGearButton.setVisible(page == Page::main);
    hpeqGearButton.setVisible(page == Page::main);
    hrtfSettingsPopup.reset();
    hpeqSettingsPopup.reset();
    loadHpeqButton.setVisible(page == Page::main);
    hpeqStatusLabel.setVisible(page == Page::main);

    // Hiding has to come before showing: a shared widget is in both lists, and in the opposite
    // order it would end up hidden.
    for (auto* widget : allPageWidgets())
        widget->setVisible(false);
    for (auto* widget : pageWidgets(page))
        widget->setVisible(true);

    // The window size did not change, so nothing else would trigger the layout. It must run before
    // the painting, because it refills the cards and tiles that paint() reads.
    resized();
    repaint();

    // With force off there is no periodic redraw; the flag set above is what makes this call draw.
    // If the call is turned away, for instance because the last graph is too recent, the flag
    // stays set and the timer tries again.
    if (page == Page::virtualRoom)
        refreshRoomModeResponse(false);
}

// Draws from back to front: window, main panel, cards with their titles, then the knob strips.
// Positions are in design units, and the lists come from the latest resized() pass.
void HalvoraAudioProcessorEditor::paint(juce::Graphics& g)
{
    using namespace hlv::ui;
    namespace tag = hlv::hdr::tag;

    // Filled before the transform is added, so the bars beside or above the scaled design are
    // black as well.
    g.fillAll(juce::Colours::black);
    g.addTransform(designTransform(getWidth(), getHeight()));

    g.setColour(header);
    g.fillRoundedRectangle(0.5f, 0.5f, 1239.0f, 851.0f, 12.0f);
    g.setColour(panel);
    g.fillRoundedRectangle(14.0f, 128.0f, 1212.0f, 710.0f, 9.0f);
    // The cast selects the overload that takes 0 to 255, not the one taking a fraction. 0x57 is 87
    // of 255, about 34 percent opaque.
    g.setColour(outline.withAlpha((juce::uint8) 0x57));
    g.drawRoundedRectangle(14.5f, 128.5f, 1211.0f, 709.0f, 9.0f, 1.0f);

    // Read once per paint, so the cards within one pass agree on it.
    const bool edr = hlv::hdr::edrDrawingActive();
    const juce::Font titleFont(10.5f, juce::Font::bold);
    for (const auto& card : sections)
    {
        const auto [x, y, w, h] = std::tuple(card.bounds.getX(), card.bounds.getY(), card.bounds.getWidth(),
                                            card.bounds.getHeight());
        // The shadow lies one pixel lower than the card and is drawn first, so the panel fill
        // covers the rest of it.
        g.setColour(juce::Colours::black.withAlpha((juce::uint8) 0x2E));
        g.fillRoundedRectangle(x, y + 1.0f, w, h, 8.0f);
        g.setColour(panel);
        g.fillRoundedRectangle(x, y, w, h, 8.0f);
        g.setColour(outline.withAlpha((juce::uint8) 0x57));
        g.drawRoundedRectangle(x + 0.5f, y + 0.5f, juce::jmax(0.0f, w - 1.0f), juce::jmax(0.0f, h - 1.0f), 8.0f, 1.0f);
        g.setColour(card.accent.withAlpha((juce::uint8) 0x06));
        // The inner line is inset by one more pixel than the outline, and its corner radius is one
        // smaller, 7 instead of 8, so the curves stay parallel.
        g.drawRoundedRectangle(x + 1.5f, y + 1.5f, juce::jmax(0.0f, w - 3.0f), juce::jmax(0.0f, h - 3.0f), 7.0f, 1.0f);

        const float tw = titleFont.getStringWidthFloat(card.title);
        // Centres marker and title as one group: 7 px of marker, 6 px of space, then the text. For
        // a card at x = 20, w = 510 and a 37 px title the group is 50 px wide, so the marker
        // starts at 250 and the text at 263, centred on 275.
        const float left = x + w / 2.0f - (tw + 13.0f) / 2.0f;
        g.setColour(hlv::hdr::tagged(card.accent, tag::middleGlow, edr));
        // The glow extends two pixels beyond the marker on each side, which makes 11 by 9 out of 7
        // by 5.
        g.fillRoundedRectangle(left - 2.0f, y + 6.0f, 11.0f, 9.0f, 3.0f);
        g.setColour(hlv::hdr::tagged(card.accent, tag::solid, edr));
        g.fillRoundedRectangle(left, y + 8.0f, 7.0f, 5.0f, 1.5f);
        g.setColour(hlv::hdr::tagged(textMuted, tag::title, edr));
        g.setFont(titleFont);
        // Two spare pixels of width keep rounding from cutting the title off with an ellipsis.
        g.drawText(card.title, Rectangle<float>(left + 13.0f, y, tw + 2.0f, 21.0f), juce::Justification::centredLeft,
                   true);
    }

    // Sorted on a copy, so painting leaves the recorded layout order alone.
    auto tiles = controlTiles;
    // Orders by row, then from left to right, which puts the tiles of one strip next to each
    // other. Because rows are compared with a one pixel tolerance, tiles of one row should share
    // their y and different rows should lie clearly further apart, as they do on the present
    // pages.
    std::sort(tiles.begin(), tiles.end(), [](const Rectangle<float>& a, const Rectangle<float>& b) {
        return std::abs(a.getY() - b.getY()) > 1.0f ? a.getY() < b.getY() : a.getX() < b.getX();
    });

    const auto stripFill = panelRaised.darker(0.09f);
    // Takes one strip per turn: first is its first tile, end is one past its last. end is at least
    // first + 1, so the loop moves on even for a lone tile.
    for (size_t first = 0; first < tiles.size();)
    {
        auto strip = tiles[first];
        size_t end = first + 1;
        // Extends the strip while the next tile fits. The eleven tiles of the main page come out
        // as three strips of two, four and five.
        while (end < tiles.size() && continuesStrip(strip, tiles[end]))
            strip = unionOf(strip, tiles[end++]);

        g.setColour(stripFill);
        g.fillRoundedRectangle(strip, 4.0f);
        g.setColour(outline.withAlpha((juce::uint8) 0x29));
        // Inset by half the line width of 0.8, so the stroke's outer edge falls on the strip's own
        // edge.
        g.drawRoundedRectangle(strip.getX() + 0.4f, strip.getY() + 0.4f, juce::jmax(0.0f, strip.getWidth() - 0.8f),
                               juce::jmax(0.0f, strip.getHeight() - 0.8f), 4.0f, 0.8f);
        g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x05));
        g.drawLine(strip.getX() + 7.0f, strip.getY() + 1.0f, strip.getRight() - 7.0f, strip.getY() + 1.0f, 1.0f);

        // One divider per pair of neighbours, so a strip of five tiles gets four and a single tile
        // gets none.
        for (size_t i = first + 1; i < end; ++i)
        {
            const auto& p = tiles[i - 1];
            const auto& t = tiles[i];
            // Middle of the gap between the two tiles. For the gain knobs that is (225 + 275) / 2
            // = 250, where the input meter sits.
            const float xd = (p.getRight() + t.getX()) / 2.0f;
            // Both end points share the same x, so the gradient runs straight down. It is clear at
            // both ends and strongest in the middle, which lets the line fade out before the
            // strip's edges.
            juce::ColourGradient divider(textMuted.withAlpha((juce::uint8) 0), xd, strip.getY() + 7.0f,
                                         textMuted.withAlpha((juce::uint8) 0), xd, strip.getBottom() - 7.0f, false);
            divider.addColour(0.18, textMuted.withAlpha((juce::uint8) 0x1A));
            divider.addColour(0.5, textMuted.withAlpha((juce::uint8) 0x57));
            divider.addColour(0.82, textMuted.withAlpha((juce::uint8) 0x1A));
            g.setGradientFill(divider);
            g.fillRect(Rectangle<float>(xd - 0.5f, strip.getY() + 7.0f, 1.0f, strip.getHeight() - 14.0f));
        }
        first = end;
    }
}
