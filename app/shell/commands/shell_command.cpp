/*
 * Reads typed values out of a command's JSON arguments. Each reader checks that args is an object,
 * that the key exists and that the type fits, and otherwise returns the error text that its caller
 * passes on as the command's failure. No reader converts between types: the string "5" is not a
 * number.
 */
#include "shell/commands/shell_command.h"

namespace shell {
namespace {

std::string invalid(const char* key, const char* expected) {
  return std::string("invalid args `") + key + "`: expected " + expected;
}

}  // namespace

std::expected<std::string, std::string> string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::unexpected(invalid(key, "a string"));
  return args[key].get<std::string>();
}

std::expected<double, std::string> number_arg(const nlohmann::json& args, const char* key) {
  // Integers and fractions both pass and come back as double, so a caller that needs an index must
  // check and cast.
  if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return std::unexpected(invalid(key, "a number"));
  return args[key].get<double>();
}

std::expected<bool, std::string> bool_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_boolean()) return std::unexpected(invalid(key, "a boolean"));
  return args[key].get<bool>();
}

std::expected<std::vector<std::string>, std::string> string_list_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_array()) return std::unexpected(invalid(key, "a list of strings"));
  std::vector<std::string> values;
  for (const auto& item : args[key]) {
    // One wrong entry rejects the whole list; an empty list is valid.
    if (!item.is_string()) return std::unexpected(invalid(key, "a list of strings"));
    values.push_back(item.get<std::string>());
  }
  return values;
}

}  // namespace shell
