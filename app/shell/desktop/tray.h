// The tray icon with the note-taker's status line and toggle; the status text and the toggle are
// shared with the application menu.
#pragma once

#include <expected>
#include <string>

#include <QString>

#include "capture/capture_manager.h"

namespace shell {

class Shell;

namespace tray {

inline constexpr const char* kTrayId = "main-tray";

// Builds the tray menu and icon and registers its two live items.
std::expected<void, std::string> setup(Shell& shell);
// Brings the tray's status and toggle items to the snapshot's status; UI thread.
void update(Shell& shell, const app::CaptureStateDto& state);
// The tray menu's events by item id.
void handle_menu_event(Shell& shell, const QString& id);

}  // namespace tray
}  // namespace shell
