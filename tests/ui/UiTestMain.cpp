/*
 * Runs the GoogleTest suite with an X display and JUCE's GUI set up around it.
 */
#include "UiTestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    // Listing the tests (ctest's discovery) needs no display.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    hlvtest::DisplayForTests display;
    if (! display.isAvailable())
    {
        std::fprintf(stderr, "No X display: run under xvfb-run -a, or install Xvfb\n");
        return 1;
    }

    // The inner scope shuts JUCE down while the display is still open.
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        result = RUN_ALL_TESTS();
    }
    return result;
}
