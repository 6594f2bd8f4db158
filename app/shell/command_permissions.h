// Which pages in which windows may call which commands: one rule set, as data, and the one
// resolver every call passes through.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QUrl>

namespace shell {

enum class ContentKind {
  Local,   // the application's own content (Qt resources)
  Remote,  // an address matching the pattern
};

struct ContentRule {
  ContentKind kind;
  QString url_pattern;  // Remote only
};

struct Capability {
  std::vector<QString> windows;
  std::vector<ContentRule> content;
  std::vector<std::string> permissions;
};

// Who is calling: the window the shell created the page in, and the page's origin as the engine
// reports it (never what the page claims).
struct Caller {
  QString window_label;
  QUrl origin;
};

// The rule set: windows "main" and "scratchpad", local content and the web application origin.
Capability default_capability(const QString& web_origin);

// "allow-start-capture", "deny-stop-capture", ...: the permission pair of one command.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The commands a permission covers; a trailing ':' names a whole command group.
std::vector<std::string> permission_commands(std::string_view permission);

// Success, or the text with which the call is refused.
std::expected<void, std::string> authorize(const Capability& capability, const Caller& caller, std::string_view command);

// Whether a page at `address` may call commands and receive events at all.
bool content_allowed(const Capability& capability, const QUrl& address);

// Whether an address matches a remote pattern: same scheme, host and port; an empty or "/"
// path, query and fragment of the pattern match any.
bool matches_pattern(const QString& pattern, const QUrl& address);

}  // namespace shell
