// Captures whose transcript is not complete are finished from their audio: at start-up (a crash, a
// kill, a quit past its limit) and as soon as a capture ends before its transcript is complete (a
// stop before its model came). A capture's journal stays linked in its audio folder while the page
// is owed its complete transcript; the finishing appends there alone, so a capture started
// meanwhile neither waits for it nor mixes with it.
#pragma once

#include "app_handle.h"
#include "capture_manager.h"

namespace app {

// Finishes, one after another and oldest first, every capture whose audio folder holds its
// journal, except one still recording. Its remaining segments land in its journal, and in the
// record and the page while the record shows it; then the journal gets its end line. Once
// complete, the page gets the capture's whole record: at once if the record shows it, else as soon
// as no capture is starting, recording or finalizing; then the audio goes (unless kept). One that
// cannot be finished stays and says why. Blocks until done; while one runs, a call only makes it
// look again.
void finish_cut_off_capture(AppHandle& app, CaptureManager& manager);

// The same on a thread of its own.
void finish_cut_off_captures_later(AppHandle& app);

}  // namespace app
