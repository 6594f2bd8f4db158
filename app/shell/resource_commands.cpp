// Closing an object the page created.
#include "browser_window.h"
#include "shell_objects.h"

namespace shell {

// Gives pages one command, which closes an object in the calling window's own resources by its
// `rid`.
std::vector<ShellCommand> resource_commands() {
  return {
      {"resources:close",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         // The order matters: indexing a const object by a missing key is undefined. An id of -1
         // or 1.5 is refused.
         if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned())
           return std::unexpected(std::string("invalid args `rid`: expected a resource id"));
         if (!call.window.resources().close(args["rid"].get<std::uint64_t>()))
           return std::unexpected("unknown resource id " + std::to_string(args["rid"].get<std::uint64_t>()));
         return nullptr;
       }},
  };
}

}  // namespace shell
