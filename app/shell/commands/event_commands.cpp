// Events between pages: listen and stop listening, emit to every window or to one.
#include <algorithm>

#include "shell/commands/shell_command.h"
#include "shell/shell.h"

namespace shell {
namespace {

// Letters, digits and "-/:_", as event names are spelled; anything else is refused.
std::expected<std::string, std::string> event_name(const nlohmann::json& args) {
  // A missing name keeps string_arg's own error; the character check follows.
  // "capture/state:changed" passes, while "" and "a b" are refused.
  auto name = string_arg(args, "event");
  if (!name) return name;
  // The parameter is unsigned char because isalnum is undefined for negative values, which bytes
  // above 127 would be as plain char.
  const bool valid = !name->empty() && std::ranges::all_of(*name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!valid) return std::unexpected("invalid event name: " + *name);
  return name;
}

nlohmann::ordered_json payload_of(const nlohmann::json& args) {
  // A payload left out is delivered as null, the same as one sent as null, so receivers cannot
  // tell the two apart.
  return args.contains("payload") ? nlohmann::ordered_json(args["payload"]) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Also serves as "app:remove_listener", so both groups release listeners through the same shell
// call. An id the shell does not know is an error, not a silent success.
ShellResult remove_listener(CallContext& call, const nlohmann::json& args) {
  auto id = number_arg(args, "id");
  if (!id) return std::unexpected(id.error());
  if (!call.shell.remove_listener(static_cast<int>(*id))) return std::unexpected(std::string("unknown listener"));
  return nullptr;
}

std::vector<ShellCommand> event_commands() {
  return {
      {"event:listen",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         // The name is only validated here and is not passed to add_listener.
         if (auto name = event_name(args); !name) return std::unexpected(name.error());
         return call.shell.add_listener();
       }},
      {"event:unlisten", remove_listener},
      {"event:emit",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         auto name = event_name(args);
         if (!name) return std::unexpected(name.error());
         // Sent without naming the calling window, so this handler does not exclude the sender.
         call.shell.broadcast(*name, payload_of(args));
         return nullptr;
       }},
      {"event:emit_to",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         auto name = event_name(args);
         if (!name) return std::unexpected(name.error());
         auto target = string_arg(args, "target");
         if (!target) return std::unexpected(target.error());
         // The target is a window label, not the bridge's token; an unknown label is reported to
         // the caller instead of dropping the event.
         auto* window = call.shell.window(QString::fromStdString(*target));
         if (!window) return std::unexpected("no window labelled " + *target);
         call.shell.emit_to(*window, *name, payload_of(args));
         return nullptr;
       }},
  };
}

}  // namespace shell
