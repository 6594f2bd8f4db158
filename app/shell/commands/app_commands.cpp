// Facts about the application for the page.
#include <QtGlobal>

#include "shell/commands/shell_command.h"
#include "shell/shell.h"
#include "shell/shell_config.h"

namespace shell {

// Builds the "app:" commands. The facts are computed once, when the list is built, and each
// handler holds its own copy, since it runs long after this function has returned.
std::vector<ShellCommand> app_commands() {
  const auto fact = [](std::string_view name, nlohmann::ordered_json value) {
    return ShellCommand{name, [value](CallContext&, const nlohmann::json&) -> ShellResult { return value; }};
  };
  const std::string bundle_type = BREVORA_BUNDLE_TYPE;
  return {
      fact("app:name", kProductName),
      fact("app:version", kVersion),
      fact("app:shell_version", qVersion()),
      fact("app:identifier", kIdentifier),
      fact("app:bundle_type", bundle_type.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(bundle_type)),
      fact("app:supports_multiple_windows", true),
      {"app:register_listener",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         // Only the presence of a string is checked; event:listen also restricts the characters of
         // the name.
         if (auto name = string_arg(args, "event"); !name) return std::unexpected(name.error());
         return call.shell.add_listener();
       }},
      {"app:remove_listener", remove_listener},
  };
}

}  // namespace shell
