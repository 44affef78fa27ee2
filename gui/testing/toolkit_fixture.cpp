/*
 * Starts one virtual X display and the wxWidgets toolkit for the whole test process, lazily, on
 * the first toolkit_test's SetUp. It keeps both in a function-local static session that a global
 * gtest environment stops after the last test. Each test's SetUp and TearDown compare the
 * toolkit's failed-assertion count, running pending events first so that late handlers are
 * counted. The helpers drive the active event loop, read single bitmap pixels, and give tests a
 * frame to host test_window, which records the redraws, draws, paints and animation calls it is
 * asked for.
 */
#include "gui/testing/toolkit_fixture.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/rawbmp.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "gui/assert_handler.h"
#include "testing/sandbox.h"

namespace {

constexpr int display_number = 71;

// Holds the display, the event loop and two flags; `tried` makes start() attempt the startup only
// once, so a failed start fails each later test at once instead of retrying.
struct toolkit_session {
    xvfb_display display;
    std::unique_ptr<wxGUIEventLoop> loop;
    bool tried = false;
    bool running = false;

    bool start() {
        if (tried) {
            return running;
        }
        tried = true;
        if (!display.start(display_number, 640, 480, 24)) {
            return false;
        }
        // Set before wxEntryStart so that GTK opens the Xvfb display through its X11 backend
        // rather than whatever the environment held.
        setenv("DISPLAY", display.display_name().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to wait for
        install_assert_handler();
        // wxEntryStart() without an application object would start a console application only.
        wxApp::SetInstance(new wxApp());
        // Static so that the argument array stays valid after start() returns, for as long as the
        // toolkit runs.
        static char program[] = "gui_test";
        static char* argv[] = {program, nullptr};
        int argc = 1;
        if (!wxEntryStart(argc, argv)) {
            ADD_FAILURE() << "the toolkit did not start on " << display.display_name();
            return false;
        }
        // Registered only when absent, so a PNG handler is never added twice.
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) {
            wxImage::AddHandler(new wxPNGHandler);
        }
        // Yield() needs an active loop.
        loop = std::make_unique<wxGUIEventLoop>();
        wxEventLoopBase::SetActive(loop.get());
        running = true;
        return true;
    }

    // Handles pending events before cleanup so that destroyed frames are deleted while the toolkit
    // still runs; the display is stopped even when the toolkit never started.
    void stop() {
        if (running) {
            run_pending_events();
            wxEventLoopBase::SetActive(nullptr);
            loop.reset();
            wxEntryCleanup();
            running = false;
        }
        display.stop();
    }
};

toolkit_session& session() {
    static toolkit_session instance;
    return instance;
}

// The toolkit ends before its display, after the last test.
class toolkit_environment : public testing::Environment {
  public:
    void TearDown() override { session().stop(); }
};

// Registering at static initialisation hands the environment to gtest before any test runs; its
// TearDown follows the last test.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new toolkit_environment);

}  // namespace

// A skipped test never starts the session, so TearDown finds it not running.
void toolkit_test::SetUp() {
    if (!in_test_sandbox()) {
        GTEST_SKIP() << "needs the test sandbox for its own display :" << display_number;
    }
    ASSERT_TRUE(session().start());
    // If three assertions had failed before this test, TearDown expects still three after handling
    // the test's pending events.
    asserts_before_ = failed_assert_count();
}

void toolkit_test::TearDown() {
    // Skipped tests and a failed start have no toolkit to flush or assertions to check.
    if (session().running) {
        run_pending_events();
        EXPECT_EQ(failed_assert_count(), asserts_before_) << "toolkit assertions failed (see the log)";
    }
}

xvfb_display& toolkit_test::display() {
    return session().display;
}

// Needs the active loop that start() installs, which is null otherwise; at most 100 dispatches
// keep a stream of new events from holding it forever.
void run_pending_events() {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    for (int round = 0; round < 100 && loop->Pending(); ++round) {
        loop->Dispatch();
    }
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
}

// Polls every 5 ms; on timeout it answers done() once more, so a condition met during the last
// round still counts. With the default 5000 ms that is at most about 1000 rounds.
bool run_events_until(const std::function<bool()>& done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        run_pending_events();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::ostream& operator<<(std::ostream& out, const bitmap_pixel& pixel) {
    return out << "(" << pixel.red << ", " << pixel.green << ", " << pixel.blue << ", alpha " << pixel.alpha
               << ")";
}

// Raw access takes a non-const bitmap, hence the local handle; an invalid bitmap, an out-of-range
// point or a bitmap without alpha access gives all -1.
bitmap_pixel pixel_of(const wxBitmap& bitmap, int x, int y) {
    wxBitmap handle = bitmap;
    if (!handle.IsOk() || x < 0 || y < 0 || x >= handle.GetWidth() || y >= handle.GetHeight()) {
        return {-1, -1, -1, -1};
    }
    wxAlphaPixelData data(handle);
    if (!data) {
        return {-1, -1, -1, -1};
    }
    wxAlphaPixelData::Iterator p(data);
    p.MoveTo(data, x, y);
    return {p.Red(), p.Green(), p.Blue(), p.Alpha()};
}

test_frame::test_frame(const wxSize& size)
    : frame(new wxFrame(nullptr, wxID_ANY, "test frame", wxPoint(0, 0), size, wxBORDER_NONE)),
      parent(new wxWindow(frame, wxID_ANY, wxPoint(0, 0), size)) {
    // A blue background lets pixel checks tell a test window's colour from the uncovered parent.
    parent->SetBackgroundColour(wxColour(0, 0, 255));
}

test_frame::~test_frame() {
    // Destroy() only schedules deletion; the idle processing in run_pending_events() deletes the
    // frame.
    frame->Destroy();
    run_pending_events();
}

test_window::test_window(wxWindow* parent, const wxPoint& position, const wxSize& size, rgb_colour colour)
    : kest_embedded_window(parent, wxID_ANY, "test window", position, size, wxBORDER_NONE), colour(colour) {
    // Runs before the paint handler of the event table, which then still gets the event.
    Bind(wxEVT_PAINT, [this](wxPaintEvent& event) {
        ++paint_events;
        event.Skip();
    });
}

void test_window::request_redraw(bool size_changed) {
    redraw_requests.push_back(size_changed);
    // Refresh(false) repaints without erasing the background first.
    Refresh(false, nullptr);
}

void test_window::draw_content(kest_bitmap* back_buffer) {
    ++draws;
    // The rectangle's corners are inclusive, hence width - 1 and height - 1 to fill exactly the
    // buffer.
    back_buffer->DrawFilledRectangle(0, 0, back_buffer->GetWidth() - 1, back_buffer->GetHeight() - 1, colour);
}

int test_window::animation_callback(int elapsed_ms) {
    animation_calls.push_back(elapsed_ms);
    // With the default animation_result of 1 each call answers 1; set it to -1 to get the base
    // class's answer.
    return animation_result < 0 ? kest_embedded_window::animation_callback(elapsed_ms) : animation_result;
}

bool test_window::IsShown() const {
    return !pretend_hidden && kest_embedded_window::IsShown();
}
