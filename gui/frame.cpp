/*
 * Creates the frame, then sets its window name to the prefix and the title.
 */
#include "gui/frame.h"

kest_frame::kest_frame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                       const wxSize& size, long style) {
    Create(parent, id, title, position, size, style, title);
    SetName("kest frame " + title);
}
