/*
 * Checks that a kest_frame keeps its title and size while its window name gets the prefix; the
 * frame is destroyed through the toolkit rather than deleted.
 */
#include "gui/frame.h"

#include <gtest/gtest.h>

#include "gui/testing/toolkit_fixture.h"

namespace {

using KestFrame = toolkit_test;

TEST_F(KestFrame, WindowNameIsThePrefixAndTheTitle) {
    auto* frame = new kest_frame(nullptr, wxID_ANY, "Varnholt Launcher", wxDefaultPosition, wxSize(480, 300),
                                 wxFRAME_TOOL_WINDOW | wxWANTS_CHARS | wxCLIP_CHILDREN);
    EXPECT_EQ(frame->GetName(), "kest frame Varnholt Launcher");
    EXPECT_EQ(frame->GetTitle(), "Varnholt Launcher");
    EXPECT_EQ(frame->GetSize(), wxSize(480, 300));
    frame->Destroy();
}

}  // namespace
