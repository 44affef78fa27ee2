// Windows on a real (virtual) screen: what the paint handler puts there, seen in a screenshot.
#include <gtest/gtest.h>

#include "gui/progress_bar.h"
#include "gui/testing/toolkit_fixture.h"

namespace {

using EmbeddedWindowOnScreen = toolkit_test;

// The colours as the screenshot reports them: the test window's, the bar's fill and the bar's
// background.
const screen_pixel window_colour{200, 40, 40};
const screen_pixel bar_colour{128, 128, 128};
const screen_pixel bar_background{32, 32, 32};

// Takes screenshots while handling events until `check` accepts one; the last screenshot.
screen_image screen_when(xvfb_display& display, const std::function<bool(const screen_image&)>& check) {
    screen_image shot;
    // Events are handled between screenshots, so a pending paint can reach the screen before the
    // next one is taken.
    run_events_until([&] {
        shot = display.screenshot();
        // A screenshot with no width is skipped before any pixel is compared.
        return shot.width > 0 && check(shot);
    });
    return shot;
}

TEST_F(EmbeddedWindowOnScreen, ShowsTheWindowContentAndTheProgressBar) {
    test_frame frame(wxSize(200, 100));
    // The window belongs to the frame's parent, which destroys it with itself, so it is not
    // deleted here.
    auto* window = new test_window(frame.parent, wxPoint(0, 0), wxSize(200, 100), {200, 40, 40});
    auto* bar = new kest_progress_bar(window, wxID_ANY, "Downloader progress bar");
    bar->set_background_colour(32, 32, 32);
    bar->set_bar_colour(128, 128, 128);
    // The bar covers x 10 to 189 and y 80 to 89; at 50 percent its 180 columns split into fill at
    // x 10 to 99 and background at x 100 to 189.
    bar->set_position_and_size(10, 80, 180, 10);
    bar->set_value(50);
    frame.frame->Show();

    screen_image shot =
        screen_when(display(), [](const screen_image& s) { return s.pixel(99, 85) == bar_colour; });
    ASSERT_EQ(shot.width, 640);
    EXPECT_EQ(shot.pixel(0, 0), window_colour);
    EXPECT_EQ(shot.pixel(199, 79), window_colour);
    EXPECT_EQ(shot.pixel(9, 85), window_colour);
    EXPECT_EQ(shot.pixel(10, 80), bar_colour);
    EXPECT_EQ(shot.pixel(99, 89), bar_colour);
    EXPECT_EQ(shot.pixel(100, 80), bar_background);
    EXPECT_EQ(shot.pixel(189, 89), bar_background);
    EXPECT_EQ(shot.pixel(190, 85), window_colour);
    EXPECT_EQ(shot.pixel(100, 90), window_colour);
    // The screen is 640 wide and the frame 200, so x 200 lies outside the frame.
    EXPECT_NE(shot.pixel(200, 50), window_colour);  // outside the frame

    // A new value shows after refresh_if_changed() alone.
    bar->set_value(100);
    bar->refresh_if_changed();
    shot = screen_when(display(), [](const screen_image& s) { return s.pixel(189, 85) == bar_colour; });
    EXPECT_EQ(shot.pixel(189, 85), bar_colour);
    EXPECT_EQ(shot.pixel(190, 85), window_colour);
}

TEST_F(EmbeddedWindowOnScreen, HiddenWindowTakesItsPaintEventsButDrawsNothing) {
    test_frame frame(wxSize(200, 100));
    test_window shown(frame.parent, wxPoint(0, 0), wxSize(100, 100), {200, 40, 40});
    test_window hidden(frame.parent, wxPoint(100, 0), wxSize(100, 100), {40, 200, 40});
    // The hidden window is expected to keep receiving paint events while draws stays 0.
    hidden.pretend_hidden = true;
    frame.frame->Show();
    ASSERT_TRUE(run_events_until([&] { return shown.draws > 0 && hidden.paint_events > 0; }));
    screen_image shot =
        screen_when(display(), [](const screen_image& s) { return s.pixel(50, 50) == window_colour; });
    EXPECT_EQ(shot.pixel(50, 50), window_colour);
    EXPECT_EQ(hidden.draws, 0);
    EXPECT_NE(shot.pixel(150, 50), (screen_pixel{40, 200, 40}));

    hidden.pretend_hidden = false;
    // A repaint without erasing; now the green content must reach the screen.
    hidden.Refresh(false, nullptr);
    shot = screen_when(display(), [](const screen_image& s) {
        return s.pixel(150, 50) == screen_pixel{40, 200, 40};
    });
    EXPECT_EQ(shot.pixel(150, 50), (screen_pixel{40, 200, 40}));
}

}  // namespace
