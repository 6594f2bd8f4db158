// How the tray and the application menu show the note-taker's status and its toggle.
#pragma once

#include <QString>

#include "meeting_capture/types.h"
#include "shell/shell.h"

namespace shell {

// "Status: " and the phrase for the status.
QString capture_status_label(meeting_capture::CaptureStatus status);
// The tray's toggle item for a status: label and whether it can be chosen.
QString capture_toggle_label(meeting_capture::CaptureStatus status);
bool capture_toggle_enabled(meeting_capture::CaptureStatus status);

// A menu's status line and toggle brought to `status`, the toggle named and enabled as given.
void show_capture_status(const StatusItems& items, meeting_capture::CaptureStatus status, const QString& toggle_label,
                         bool toggle_enabled);

}  // namespace shell
