#include "shell/shell.h"

#include <QWebEnginePage>

#include "shell/command_permissions.h"
#include "shell/shell_config.h"
#include "shell/windows/browser_window.h"

namespace shell {

// Null for an unknown label.
BrowserWindow* Shell::window(const QString& label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// A linear search, since the map is keyed by label; null when no window carries the token.
BrowserWindow* Shell::window_by_token(const QString& token) const {
  for (const auto& [label, window] : windows_)
    if (window->token() == token) return window.get();
  return nullptr;
}

// Non-owning pointers in label order, the map's order.
std::vector<BrowserWindow*> Shell::windows() const {
  std::vector<BrowserWindow*> all;
  for (const auto& [label, window] : windows_) all.push_back(window.get());
  return all;
}

// Windows whose page is not allowed are skipped silently: emit_to's result is dropped here.
void Shell::broadcast(const std::string& event, const nlohmann::ordered_json& payload) {
  for (const auto& [label, window] : windows_) emit_to(*window, event, payload);
}

bool Shell::emit_to(BrowserWindow& window, const std::string& event, const nlohmann::ordered_json& payload) {
  const QUrl url = window.page()->url();
  if (!content_allowed(*capability_, url)) return false;
  // The page may have navigated since its URL was read: it checks its origin once more.
  // Every value goes in as a string literal (ASCII only, so no line separator can end it); the
  // payload is JSON text that the page parses, so each key arrives as an own property, even
  // "__proto__", which an object literal would take as the prototype.
  const auto literal = [](const std::string& text) {
    return QString::fromStdString(nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  };
  const auto payload_text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  window.page()->runJavaScript(
      QStringLiteral("if (location.origin === %1 && window.__brevoraDispatch) window.__brevoraDispatch(%2, %3);")
          .arg(literal(origin_of(url).toStdString()), literal(event), literal(payload_text)));
  return true;
}

// The prefix test is case-sensitive and includes the colon. Links are stored before the broadcast,
// so one that arrives while no page can receive it is still in deep_links_. The event carries just
// this call's links, while deep_links_ keeps growing, duplicates included.
void Shell::receive_links(const QStringList& arguments) {
  QStringList links;
  for (const auto& argument : arguments)
    if (argument.startsWith(QStringLiteral("%1:").arg(kDeepLinkScheme))) links.append(argument);
  if (links.isEmpty()) return;
  deep_links_.append(links);
  nlohmann::ordered_json payload = nlohmann::ordered_json::array();
  for (const auto& link : links) payload.push_back(link.toStdString());
  broadcast("deep-link:new-url", payload);
}

// One visible window of any label is enough to leave everything alone; Qt also counts a minimised
// window as visible. Without a "main" window nothing happens.
void Shell::reactivate() {
  for (const auto& [label, window] : windows_)
    if (window->isVisible()) return;
  auto* main = window(kMainLabel);
  if (!main) return;
  main->show();
  main->raise();
  main->activateWindow();
  main->page()->runJavaScript(QStringLiteral("window.location.reload();"));
}

// Ids start at 1 and only go up, so a removed id is not handed out again.
int Shell::add_listener() {
  listeners_.insert(++last_listener_);
  return last_listener_;
}

// False for an id that was never issued or is already removed.
bool Shell::remove_listener(int id) { return listeners_.erase(id) > 0; }

}  // namespace shell
