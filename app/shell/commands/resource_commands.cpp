// Closing an object the page created.
#include "shell/commands/shell_objects.h"
#include "shell/windows/browser_window.h"

namespace shell {

std::vector<ShellCommand> resource_commands() {
  return {
      {"resources:close",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         // args name the resource to close. If closing fails, its error text becomes the answer to
         // the page; success is answered with null.
         if (auto closed = call.window.resources().close(args); !closed) return std::unexpected(closed.error());
         return nullptr;
       }},
  };
}

}  // namespace shell
