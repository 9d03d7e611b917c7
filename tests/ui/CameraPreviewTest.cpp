// The camera preview: letterboxing, placeholders, the face overlay and its
// clip; renders camera-preview-*.png.

#include "UiTestSupport.h"
#include "ui/CameraPreviewComponent.h"
#include "ui/HlvPalette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace
{
using Preview = hlv::CameraPreviewComponent;
using juce::Rectangle;

// A face looking at the camera, as landmarks in frame fractions.
constexpr std::array<float, 12> centredFace { 0.5f, 0.48f, 0.34f, 0.5f, 0.43f, 0.42f, 0.57f, 0.42f,
                                              0.5f, 0.52f, 0.5f, 0.62f };

// A stand-in camera frame: a lit wall, a darker doorway and a head shape.
juce::Image cameraFrame(int width, int height)
{
    juce::Image image(juce::Image::RGB, width, height, true);
    juce::Graphics g(image);
    // The gradient runs from top to bottom with the lighter colour at the top; the snapshot test
    // relies on that brightness near the frame's upper left corner.
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xFF8A7F70), 0.0f, 0.0f, juce::Colour(0xFF3A352F), 0.0f,
                                           (float) height, false));
    g.fillAll();
    g.setColour(juce::Colour(0xFF2A2723));
    // The doorway, and the ellipse at the bottom, reach past the lower edge and are cut off by the
    // image.
    g.fillRect(width * 3 / 4, height / 6, width / 6, height);
    g.setColour(juce::Colour(0xFF1E2A3A));
    g.fillEllipse((float) width * 0.22f, (float) height * 0.78f, (float) width * 0.56f, (float) height * 0.5f);
    g.setColour(juce::Colour(0xFFC89C80));
    // The head is centred at 0.33 + 0.17 = 0.5 across and 0.23 + 0.25 = 0.48 down, and is 0.34 by
    // 0.5 in size. These are the first four values of centredFace, so the overlay lands on the
    // head in the snapshots.
    g.fillEllipse((float) width * 0.33f, (float) height * 0.23f, (float) width * 0.34f, (float) height * 0.5f);
    return image;
}

// Records a paint and returns the different alphas used with one colour, in rising order. Only
// solid fills count. The colour passed in must be opaque, since each fill is made opaque before
// the comparison. An empty result means the colour was not used at all.
std::vector<juce::uint8> alphasOfColour(Preview& preview, juce::Colour rgb)
{
    std::vector<juce::uint8> alphas;
    for (const auto& op : hlvtest::recordPaint(preview))
        if (op.fill.isColour() && op.fill.colour.withAlpha((juce::uint8) 0xFF) == rgb)
            alphas.push_back(op.fill.colour.getAlpha());
    std::sort(alphas.begin(), alphas.end());
    // Removes only neighbouring duplicates, so the sort has to come first.
    alphas.erase(std::unique(alphas.begin(), alphas.end()), alphas.end());
    return alphas;
}

TEST(CameraPreview, FrameIsLetterboxedIntoThePictureArea)
{
    EXPECT_EQ(Preview::pictureArea(300, 260), Rectangle<float>(10, 30, 280, 220));
    // The smaller scale wins: 280 / 640 = 0.4375 against 220 / 480 = 0.458. The frame becomes 280
    // x 210, and half of the 10 spare pixels moves it down from 30 to 35. For the tall frame the
    // height decides: 220 / 640 gives a width of 165, centred at x = 67.5.
    EXPECT_EQ(Preview::frameBounds(300, 260, 640, 480), Rectangle<float>(10, 35, 280, 210));
    // A tall frame is pillarboxed.
    EXPECT_EQ(Preview::frameBounds(300, 260, 480, 640), Rectangle<float>(67.5f, 30, 165, 220));
    // A frame without width has no aspect ratio; the result must be an empty rectangle.
    EXPECT_TRUE(Preview::frameBounds(300, 260, 0, 480).isEmpty());
    // Degenerate views.
    EXPECT_EQ(Preview::pictureArea(5, 5), Rectangle<float>(10, 10, 0, 0));
    // The usual top edge at 30 would lie below a view only 25 high, so it moves up to 15 and the
    // height stops at 0 instead of going negative.
    EXPECT_EQ(Preview::pictureArea(100, 25), Rectangle<float>(10, 15, 80, 0));
}

TEST(CameraPreview, PlaceholderTexts)
{
    EXPECT_EQ(Preview::placeholderText(false, false), "Tracking is off");
    // With the first flag off, the second makes no difference.
    EXPECT_EQ(Preview::placeholderText(false, true), "Tracking is off");
    EXPECT_EQ(Preview::placeholderText(true, false), "Waiting for camera frame...");
    EXPECT_EQ(Preview::placeholderText(true, true), "");
}

TEST(CameraPreview, DrawnFrameFillsItsLetterbox)
{
    Preview preview;
    preview.setSize(300, 260);
    preview.previewImage = cameraFrame(640, 480);
    preview.cameraActive = true;

    const auto ops = hlvtest::recordPaint(preview);
    const auto image = std::find_if(ops.begin(), ops.end(),
                                    [](const hlvtest::DrawOperation& op) { return op.kind == hlvtest::DrawOperation::Kind::image; });
    // Ends the test when no image was drawn, because the lines below dereference the iterator.
    ASSERT_NE(image, ops.end());
    EXPECT_NEAR(image->bounds.getX(), 10.0f, 1.0e-3f);
    EXPECT_NEAR(image->bounds.getY(), 35.0f, 1.0e-3f);
    EXPECT_NEAR(image->bounds.getWidth(), 280.0f, 1.0e-3f);
    EXPECT_NEAR(image->bounds.getHeight(), 210.0f, 1.0e-3f);

    // Inactive camera: the frame is not drawn.
    preview.cameraActive = false;
    // The image is still set, so the inactive flag alone must keep it from being drawn.
    const auto inactive = hlvtest::recordPaint(preview);
    EXPECT_TRUE(std::none_of(inactive.begin(), inactive.end(),
                             [](const hlvtest::DrawOperation& op) { return op.kind == hlvtest::DrawOperation::Kind::image; }));
}

TEST(CameraPreview, NoOverlayWithoutAFrame)
{
    Preview preview;
    preview.setSize(300, 260);
    preview.cameraActive = true;
    preview.faceValid = true;
    preview.faceOverlay = centredFace;
    // Camera, face flag and landmarks are all set, so the missing image is the only thing that can
    // hold the overlay back.
    EXPECT_TRUE(alphasOfColour(preview, hlv::ui::orange).empty());
    EXPECT_TRUE(alphasOfColour(preview, hlv::ui::green).empty());

    // With a frame it appears; without a valid face it does not.
    preview.previewImage = cameraFrame(640, 480);
    EXPECT_FALSE(alphasOfColour(preview, hlv::ui::green).empty());
    preview.faceValid = false;
    EXPECT_TRUE(alphasOfColour(preview, hlv::ui::green).empty());
}

TEST(CameraPreview, OverlayLayersAndTheirTags)
{
    Preview preview;
    preview.setSize(300, 260);
    preview.cameraActive = true;
    preview.faceValid = true;
    preview.faceOverlay = centredFace;
    preview.previewImage = cameraFrame(640, 480);

    {
        // The state lasts until the end of this block, so the two settings never overlap.
        hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
        EXPECT_EQ(alphasOfColour(preview, hlv::ui::orange), std::vector<juce::uint8>({ 0x1A, 0xFF }));
        // The brighter orange is a colour of its own to the exact match in alphasOfColour, so it
        // has to be asked for separately.
        EXPECT_EQ(alphasOfColour(preview, hlv::ui::orange.brighter(0.14f)), std::vector<juce::uint8>({ 0xD1 }));
        EXPECT_EQ(alphasOfColour(preview, hlv::ui::green), std::vector<juce::uint8>({ 0xFF }));
    }
    {
        hlvtest::ScopedRenderState on(hlvtest::ScopedRenderState::edrOn());
        // In this state the layers no longer carry the opacities seen above but four alphas close
        // to full, no two alike: 0xF9, 0xFB, 0xFD and 0xFE. A change to one of them in the drawing
        // code has to be matched here.
        EXPECT_EQ(alphasOfColour(preview, hlv::ui::orange), std::vector<juce::uint8>({ 0xF9, 0xFB }));
        EXPECT_EQ(alphasOfColour(preview, hlv::ui::orange.brighter(0.14f)), std::vector<juce::uint8>({ 0xFD }));
        EXPECT_EQ(alphasOfColour(preview, hlv::ui::green), std::vector<juce::uint8>({ 0xFE }));
    }
}

TEST(CameraPreview, EyeSizeFollowsTheFaceWithinLimits)
{
    const Rectangle<float> frame(0, 0, 400, 300);
    // Turns a face size in pixels into the fractions the overlay stores: 60 of 400 pixels becomes
    // 0.15.
    auto faceOfPixels = [&](float w, float h) {
        auto overlay = centredFace;
        overlay[2] = w / frame.getWidth();
        overlay[3] = h / frame.getHeight();
        return overlay;
    };
    // The three cases cover the lower limit, the free range and the upper limit: 0.045 x 60 = 2.7
    // is raised to 4, 0.045 x 150 = 6.75 is kept, and 0.045 x 280 = 12.6 is cut to 11.
    EXPECT_FLOAT_EQ(Preview::eyeSize(faceOfPixels(60, 80), frame), 4.0f);
    EXPECT_FLOAT_EQ(Preview::eyeSize(faceOfPixels(150, 200), frame), 0.045f * 150.0f);
    EXPECT_FLOAT_EQ(Preview::eyeSize(faceOfPixels(280, 290), frame), 11.0f);

    // Eye ellipse 1.8 e wide and e high around the eye point.
    const auto small = Preview::faceOutline(faceOfPixels(60, 80), frame);
    juce::Path eye;
    // With an eye size of 4 the ellipse is 7.2 x 4 around the eye at (172, 126). Only the bounds
    // are compared, so this shows that the outline reaches around the eye, not its exact shape.
    eye.addEllipse(0.43f * 400 - 3.6f, 0.42f * 300 - 2.0f, 7.2f, 4.0f);
    EXPECT_TRUE(small.getBounds().contains(eye.getBounds()));
}

// Landmarks at the frame's edge are cut at the drawn frame, not at the
// black picture area around it.
TEST(CameraPreview, OverlayIsClippedToTheDrawnFrame)
{
    Preview preview;
    preview.setSize(300, 260); // a 480 x 640 frame leaves black bars left and right
    preview.cameraActive = true;
    preview.faceValid = true;
    // The frame is cleared to black, so orange or green pixels can only come from the overlay.
    preview.previewImage = juce::Image(juce::Image::RGB, 480, 640, true);
    // The face is centred at 0.02 with a width of 0.3, so its left side would reach to -0.13,
    // outside the frame, and one eye sits right on the edge.
    preview.faceOverlay = { 0.02f, 0.5f, 0.3f, 0.3f, 0.0f, 0.45f, 0.05f, 0.45f, 0.02f, 0.5f, 0.02f, 0.6f };

    hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
    const auto image = hlvtest::renderComponent(preview);
    const auto frame = Preview::frameBounds(300, 260, 480, 640).toNearestInt();
    // Shows that the overlay was drawn at all; otherwise the zero counts in the bar would prove
    // nothing. The bar is searched with a wider tolerance, 80 instead of 40, so that blended edge
    // pixels count as well.
    EXPECT_GT(hlvtest::countPixelsNear(image, frame, hlv::ui::orange, 40), 10);
    const Rectangle<int> leftBar(10, 30, frame.getX() - 10, 220);
    EXPECT_EQ(hlvtest::countPixelsNear(image, leftBar, hlv::ui::orange, 80), 0);
    EXPECT_EQ(hlvtest::countPixelsNear(image, leftBar, hlv::ui::green, 80), 0);
}

TEST(CameraPreview, Snapshots)
{
    hlvtest::ScopedRenderState off(hlvtest::ScopedRenderState::edrOff());
    hlvtest::ScopedWindowLookAndFeel lookAndFeel;

    Preview preview;
    preview.setSize(480, 400);
    const auto offImage = hlvtest::renderComponent(preview);
    ASSERT_TRUE(hlvtest::writeSnapshot(offImage, "camera-preview-off").existsAsFile());
    // The placeholder is checked by its colour: more than 30 pixels near the muted text colour
    // must appear in the picture area.
    EXPECT_GT(hlvtest::countPixelsNear(offImage, Preview::pictureArea(480, 400).toNearestInt(), hlv::ui::textMuted, 40),
              30);

    preview.cameraActive = true;
    hlvtest::writeSnapshot(hlvtest::renderComponent(preview), "camera-preview-waiting");

    preview.previewImage = cameraFrame(640, 480);
    preview.faceValid = true;
    preview.faceOverlay = centredFace;
    const auto withFrame = hlvtest::renderComponent(preview);
    hlvtest::writeSnapshot(withFrame, "camera-preview-frame");
    hlvtest::writeSnapshot(hlvtest::renderComponent(preview, 2.0f), "camera-preview-frame@2x");

    // Letterbox bars stay black; the frame shows the wall's colour.
    const auto frame = Preview::frameBounds(480, 400, 640, 480);
    // The frame is 460 x 345 at y = 37.5 inside a picture area that starts at y = 30, so row 34
    // lies in the upper bar. The second point, row 42 and 10 pixels in from the frame's left edge,
    // shows bare wall clear of the doorway and the face.
    EXPECT_EQ(withFrame.getPixelAt(240, (int) frame.getY() - 3), juce::Colours::black);
    EXPECT_GT(withFrame.getPixelAt(20, (int) frame.getY() + 5).getBrightness(), 0.4f);
}
} // namespace

TEST(CameraPreview, OverlayOutsideTheFrameOrNotFiniteIsNotDrawn)
{
    struct Case
    {
        const char* what;
        int index;
        float value;
        bool drawn;
    };
    // Each case replaces one landmark value of a valid face. A fraction of exactly 1 is still
    // accepted and 1.0001 is not. Values that are not finite are covered as well as finite ones
    // out of range.
    const Case cases[] = {
        { "valid face", 0, 0.5f, true },
        { "width 1", 2, 1.0f, true },
        { "NaN centre", 0, std::numeric_limits<float>::quiet_NaN(), false },
        { "infinite height", 3, std::numeric_limits<float>::infinity(), false },
        { "width 1e10", 2, 1.0e10f, false },
        { "negative eye", 4, -0.2f, false },
        { "mouth at 1.0001", 11, 1.0001f, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new preview for each case keeps a bad value from carrying over into the next.
        Preview preview;
        preview.setSize(300, 260);
        preview.cameraActive = true;
        preview.faceValid = true;
        preview.previewImage = cameraFrame(640, 480);
        preview.faceOverlay = centredFace;
        preview.faceOverlay[(size_t) c.index] = c.value;
        // Both colours are checked because a single bad value must suppress the whole overlay, not
        // just the part it belongs to.
        EXPECT_EQ(! alphasOfColour(preview, hlv::ui::orange).empty(), c.drawn);
        EXPECT_EQ(! alphasOfColour(preview, hlv::ui::green).empty(), c.drawn);
    }
}
