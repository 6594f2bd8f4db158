// Opening addresses with the system's default handler (browser, mail client, telephony).
#include <QDesktopServices>
#include <QRegularExpression>
#include <QUrl>

#include "shell/commands/shell_command.h"

namespace shell {

// The pattern is anchored at the start and case-sensitive, so an address with another scheme, such
// as file:, is refused.
bool may_open_externally(const QString& address) {
  static const QRegularExpression allowed(QStringLiteral("^(mailto:|tel:|https?://)\\w"));
  return allowed.match(address).hasMatch();
}

std::vector<ShellCommand> opener_commands() {
  return {
      {"opener:open_url",
       [](CallContext&, const nlohmann::json& args) -> ShellResult {
         auto address = string_arg(args, "url");
         if (!address) return std::unexpected(address.error());
         const QString text = QString::fromStdString(*address);
         // The check must come before openUrl, which would pass other schemes to whatever handler
         // the system has for them.
         if (!may_open_externally(text)) return std::unexpected("not allowed to open url " + *address);
         // The result tells only whether the system took the request.
         if (!QDesktopServices::openUrl(QUrl(text))) return std::unexpected("failed to open url " + *address);
         return nullptr;
       }},
  };
}

}  // namespace shell
