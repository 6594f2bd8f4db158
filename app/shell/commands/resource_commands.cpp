// Closing an object the page created.
#include "browser_window.h"
#include "shell_objects.h"

namespace shell {

std::vector<ShellCommand> resource_commands() {
  return {
      {"resources:close",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         if (auto closed = call.window.resources().close(args); !closed) return std::unexpected(closed.error());
         return nullptr;
       }},
  };
}

}  // namespace shell
