/*
 * Shows the Scratchpad page of the shell's origin in a window found by its label: an existing one
 * loads the address again and comes to the front, otherwise one is created.
 */
#include "shell/desktop/scratchpad.h"

#include <QWebEngineView>

#include "shell/shell.h"
#include "shell/shell_config.h"
#include "shell/windows/browser_window.h"

namespace shell::scratchpad {

std::expected<void, std::string> open(Shell& shell) {
  const QString address = shell.origin() + "/scratchpad";
  const QUrl url(address, QUrl::StrictMode);
  // Both checks are needed: an origin without a scheme, such as "localhost", gives
  // "localhost/scratchpad", which is a valid URL but a relative one and has no error string of its
  // own.
  if (!url.isValid() || url.isRelative())
    return std::unexpected("invalid scratchpad url " + address.toStdString() + ": " +
                           (url.isValid() ? std::string("relative URL without a base") : url.errorString().toStdString()));

  if (auto* window = shell.window(kScratchpadLabel)) {
    window->view()->load(url);
    window->show();
    window->raise();
    window->activateWindow();
    return {};
  }
  auto created = shell.create_window({.label = kScratchpadLabel,
                                      .title = QStringLiteral("Brevora Scratchpad"),
                                      .inner_size = {420, 560},
                                      .min_inner_size = {320, 400},
                                      .address = url});
  if (!created) return std::unexpected("Scratchpad-Fenster konnte nicht geöffnet werden: " + created.error());
  (*created)->show();
  (*created)->activateWindow();
  return {};
}

}  // namespace shell::scratchpad
