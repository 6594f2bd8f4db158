/*
 * Decides whether a page may run a command, from a capability that lists windows, content rules
 * and permission names. A call has to pass the window check, then the origin check, then the
 * permissions, and the first failure supplies the refusal text. Permission names are expanded to
 * commands or command groups at each call, with the capture commands looked up in their own table,
 * so nothing is cached between calls.
 */
#include "shell/command_permissions.h"

#include <algorithm>

#include "capture/commands.h"
#include "shell/shell_config.h"

namespace shell {
namespace {

constexpr const char* kLocalContentScheme = "qrc";

// The shell's default command groups, each named by its prefix.
const std::vector<std::string> kCoreGroups = {"event:", "app:",  "window:", "webview:",   "path:",
                                              "image:", "menu:", "tray:",   "resources:"};

std::string hyphenated(std::string_view command) {
  std::string name(command);
  std::ranges::replace(name, '_', '-');
  return name;
}

bool covers(const std::string& granted, std::string_view command) {
  // "event:" covers "event:emit" by prefix, while "opener:open_url" covers just that one command.
  return granted.ends_with(':') ? command.starts_with(granted) : command == granted;
}

bool content_matches(const ContentRule& rule, const QUrl& origin) {
  // An empty origin fails both kinds of rule: its scheme is not the local one, and matches_pattern
  // refuses an invalid URL.
  if (rule.kind == ContentKind::Local) return origin.scheme() == kLocalContentScheme;
  return matches_pattern(rule.url_pattern, origin);
}

// The port, with the scheme's default filled in: "https://a" and "https://a:443" are one origin.
int effective_port(const QUrl& url) {
  // Schemes other than http and https without a port yield -1, so two such addresses still compare
  // equal.
  const int fallback = url.scheme() == "https" ? 443 : url.scheme() == "http" ? 80 : -1;
  return url.port(fallback);
}

}  // namespace

bool content_allowed(const Capability& capability, const QUrl& address) {
  return std::ranges::any_of(capability.content, [&](const ContentRule& r) { return content_matches(r, address); });
}

Capability default_capability(const QString& web_origin) {
  Capability capability;
  capability.windows = {kMainLabel, kScratchpadLabel};
  capability.content = {{ContentKind::Local, {}}, {ContentKind::Remote, web_origin}};
  // Each entry of the capture table is granted here, so a command added to that table becomes
  // callable without a change to this function.
  for (const auto& command : app::capture_commands()) capability.permissions.push_back(allow_permission(command.name));
  capability.permissions.insert(capability.permissions.end(), {"core:default", "opener:default", "deep-link:default"});
  return capability;
}

std::string allow_permission(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_permission(std::string_view command) { return "deny-" + hyphenated(command); }

std::vector<std::string> permission_commands(std::string_view permission) {
  // Core permissions expand to whole groups; the opener and deep-link ones name single commands,
  // so another command in those groups needs its own entry here.
  if (permission == "core:default") return kCoreGroups;
  if (permission == "opener:default") return {"opener:open_url"};
  if (permission == "deep-link:default") return {"deep_link:get_current"};
  // Allow and deny names expand to the same command; authorize tells them apart by the "deny-"
  // prefix. An unknown permission covers nothing.
  for (const auto& command : app::capture_commands())
    if (permission == allow_permission(command.name) || permission == deny_permission(command.name))
      return {std::string(command.name)};
  return {};
}

bool matches_pattern(const QString& pattern, const QUrl& address) {
  const QUrl want(pattern);
  if (!want.isValid() || !address.isValid()) return false;
  if (want.scheme() != address.scheme() || want.host() != address.host() ||
      effective_port(want) != effective_port(address))
    return false;
  const QString path = want.path();
  if (!path.isEmpty() && path != "/" && path != address.path()) return false;
  if (!want.query().isEmpty() && want.query() != address.query()) return false;
  if (!want.fragment().isEmpty() && want.fragment() != address.fragment()) return false;
  return true;
}

std::expected<void, std::string> authorize(const Capability& capability, const Caller& caller, std::string_view command) {
  const auto refused = [&](const std::string& why) {
    return std::unexpected("command " + std::string(command) + " not allowed: " + why);
  };
  if (std::ranges::find(capability.windows, caller.window_label) == capability.windows.end())
    return refused("window \"" + caller.window_label.toStdString() + "\" has no permissions");
  if (!content_allowed(capability, caller.origin))
    return refused("origin " + origin_of(caller.origin).toStdString() + " has no permissions");
  bool allowed = false;
  // The loop goes on after a grant, because a deny further down the list must still win, whatever
  // the order of the two.
  for (const auto& permission : capability.permissions) {
    const bool deny = permission.starts_with("deny-");
    for (const auto& covered : permission_commands(permission)) {
      if (!covers(covered, command)) continue;
      if (deny) return refused("denied by " + permission);
      allowed = true;
    }
  }
  if (!allowed) return refused("no permission grants it");
  return {};
}

}  // namespace shell
