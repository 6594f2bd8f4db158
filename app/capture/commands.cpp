/*
 * Maps command names to handlers and turns their results into JSON or a message text. run_command
 * finds the entry by name, and its handler decodes the arguments it needs, gets the capture
 * manager from the application, calls the capture function and converts the result through answer.
 * The microphone check and the scratchpad go straight to the application, without the manager. A
 * failure at one step is returned as its text, and the later steps do not run.
 */
#include "commands.h"

#include "capture_control.h"
#include "permission_state.h"

namespace app {
namespace {

// An error passes through unchanged; to_json_value sees only a real value, so the converters need
// no failure case.
template <typename T, typename ToJson>
CommandResult answer(std::expected<T, std::string> result, ToJson to_json_value) {
  if (!result) return std::unexpected(result.error());
  return to_json_value(*result);
}

std::expected<std::shared_ptr<CaptureManager>, std::string> manager_of(AppHandle& app) {
  auto manager = app.capture_manager();
  if (!manager) return std::unexpected(std::string("state not managed: CaptureManager"));
  return manager;
}

// Runs `body` with the registered manager.
template <typename Body>
CommandResult with_manager(AppHandle& app, Body body) {
  // This shared pointer keeps the manager alive until body returns, so body must not keep its
  // reference beyond the call.
  auto manager = manager_of(app);
  if (!manager) return std::unexpected(manager.error());
  return body(**manager);
}

// A lambda rather than to_json itself: that name is overloaded, and a template argument cannot be
// deduced from an overload set.
const auto state_json = [](const CaptureStateDto& s) { return to_json(s); };
const auto permissions_json = [](const CapturePermissionStateDto& s) { return to_json(s); };

// A missing key, a null, or arguments that are no object all mean "no channel". contains comes
// before the subscript because reading a missing key of a const JSON object is undefined.
std::expected<std::optional<std::string>, std::string> channel_id_argument(const nlohmann::json& args) {
  if (args.is_null() || !args.contains("channelId") || args["channelId"].is_null()) return std::nullopt;
  if (!args["channelId"].is_string())
    return std::unexpected(std::string("invalid args `channelId` for command `start_capture`: expected a string"));
  return args["channelId"].get<std::string>();
}

}  // namespace

const std::vector<Command>& capture_commands() {
  static const std::vector<Command> commands = {
      {"start_capture", true,
       [](AppHandle& app, const nlohmann::json& args) -> CommandResult {
         // Decoded before the manager is looked up, so a channelId of the wrong type is reported
         // even when no manager is registered.
         auto channel_id = channel_id_argument(args);
         if (!channel_id) return std::unexpected(channel_id.error());
         return with_manager(app, [&](CaptureManager& m) {
           // Moving out of the captured variable is fine because with_manager runs the body at
           // most once.
           return answer(start_capture(app, m, std::move(*channel_id)), state_json);
         });
       }},
      {"stop_capture", false,
       [](AppHandle& app, const nlohmann::json&) {
         return with_manager(app, [&](CaptureManager& m) { return answer(stop_capture(app, m), state_json); });
       }},
      {"get_capture_state", false,
       [](AppHandle& app, const nlohmann::json&) {
         return with_manager(app, [&](CaptureManager& m) { return answer(get_capture_state(m), state_json); });
       }},
      {"get_capture_permission_state", false,
       [](AppHandle& app, const nlohmann::json&) {
         return with_manager(app, [&](CaptureManager& m) {
           return answer(get_capture_permission_state(app, m), permissions_json);
         });
       }},
      {"request_capture_permissions", true,
       [](AppHandle& app, const nlohmann::json&) {
         return with_manager(app, [&](CaptureManager& m) {
           return answer(request_capture_permissions(app, m), permissions_json);
         });
       }},
      {"request_microphone_permission", true,
       [](AppHandle& app, const nlohmann::json&) {
         return with_manager(app, [&](CaptureManager& m) {
           return answer(request_microphone_permission(app, m), [](bool b) { return nlohmann::ordered_json(b); });
         });
       }},
      {"check_microphone_permission", false,
       [](AppHandle& app, const nlohmann::json&) -> CommandResult { return check_microphone_permission(app); }},
      {"open_scratchpad", false,
       [](AppHandle& app, const nlohmann::json&) -> CommandResult {
         if (auto opened = app.open_scratchpad(); !opened) return std::unexpected(opened.error());
         // Success has no value to report, so the answer is JSON null.
         return nullptr;
       }},
  };
  return commands;
}

CommandResult run_command(AppHandle& app, std::string_view name, const nlohmann::json& args) {
  // Runs the handler on the calling thread; the entry's asynchronous flag is not consulted here.
  for (const auto& command : capture_commands())
    if (command.name == name) return command.run(app, args);
  return std::unexpected("command " + std::string(name) + " not found");
}

}  // namespace app
