#pragma once
// Qt 6.4's xcb platform plugin reads the CRTC of a RandR monitor without checking that the X server
// answered (QXcbScreen::setMonitor dereferences the reply of xcb_randr_get_crtc_info). On Xwayland a
// monitor's CRTC goes with the monitor: when mutter removes a virtual monitor or the shell ends between
// Qt's question for the monitor's outputs and its question for their CRTC, the answer is an error, the
// reply is null and the host dies in Qt, without saying goodbye to its client. The tavlo-host program
// defines xcb_randr_get_crtc_info_reply itself (tools/tavlo_host_crtc_reply.cpp, exported), which the
// plugin, loaded after the program, calls in the library's place; the answer it gives is this one.
#include <xcb/randr.h>

namespace tavlo::ui {

// Whether `code` (a return address) lies in Qt's xcb platform library.
bool isInQtXcbPlugin(const void* code);

// What a caller at `caller` gets for the library's `reply`: that reply; where there is none and the
// caller is Qt's xcb plugin, a CRTC with no mode, no place, no size and no outputs (which Qt reads as a
// monitor that is not one CRTC and leaves at the monitor's own geometry), allocated with malloc as a
// reply is, for the caller frees it.
xcb_randr_get_crtc_info_reply_t* crtcReplyQtCanRead(xcb_randr_get_crtc_info_reply_t* reply, const void* caller);

}  // namespace tavlo::ui
