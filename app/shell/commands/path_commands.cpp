// Path utilities for the page: pure text operations, plus the user's standard directories.
#include <filesystem>

#include <QStandardPaths>

#include "shell/commands/shell_command.h"
#include "shell/shell.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Lexically normal, without the trailing separator std::filesystem keeps for "a/b/".
std::string normal(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  // The length test keeps the root: "/" stays as it is, while "a/b/" becomes "a/b".
  if (text.size() > 1 && text.ends_with('/')) text.pop_back();
  // An empty path normalises to empty text and is given as ".", the current directory. Symbolic
  // links are not resolved, since nothing here reads the disk.
  return text.empty() ? "." : text;
}

// Builds a command that reads `path` from args and hands it to `op`, together with args for
// further options. A missing or non-string path is rejected before `op` runs.
template <typename Op>
ShellCommand on_path(std::string_view name, Op op) {
  return {name, [op](CallContext&, const nlohmann::json& args) -> ShellResult {
            auto path = string_arg(args, "path");
            if (!path) return std::unexpected(path.error());
            return op(fs::path(*path), args);
          }};
}

// The separators come from the /= operator, and ".." is resolved in the text afterwards: "a",
// "../b" gives "b". No parts at all give ".".
ShellResult join(const std::vector<std::string>& parts) {
  fs::path joined;
  for (const auto& part : parts) joined /= part;
  return normal(joined);
}

// Maps the page's directory names to places on this system. The application's data and its logs
// lie under app_data, the others come from Qt; an unknown name gives nullopt.
std::optional<QString> standard_directory(const std::string& name, const fs::path& app_data) {
  using SP = QStandardPaths;
  // writableLocation returns an empty string when the system has no such place, so a known name
  // can still yield an empty result.
  const auto location = [](SP::StandardLocation l) { return SP::writableLocation(l); };
  if (name == "appData" || name == "appLocalData") return QString::fromStdString(app_data.string());
  if (name == "appConfig") return location(SP::AppConfigLocation);
  if (name == "appCache") return location(SP::CacheLocation);
  if (name == "appLog") return QString::fromStdString((app_data / "logs").string());
  if (name == "home") return location(SP::HomeLocation);
  if (name == "temp") return location(SP::TempLocation);
  if (name == "cache") return location(SP::GenericCacheLocation);
  if (name == "config") return location(SP::GenericConfigLocation);
  if (name == "data" || name == "localData") return location(SP::GenericDataLocation);
  if (name == "document") return location(SP::DocumentsLocation);
  if (name == "download") return location(SP::DownloadLocation);
  if (name == "desktop") return location(SP::DesktopLocation);
  if (name == "picture") return location(SP::PicturesLocation);
  if (name == "audio") return location(SP::MusicLocation);
  if (name == "video") return location(SP::MoviesLocation);
  if (name == "runtime") return location(SP::RuntimeLocation);
  return std::nullopt;
}

}  // namespace

std::vector<ShellCommand> path_commands() {
  return {
      on_path("path:basename",
              [](const fs::path& p, const nlohmann::json& args) -> ShellResult {
                // Normalising first drops a trailing separator; without that, "a/b/" would have an
                // empty file name instead of "b".
                std::string base = fs::path(normal(p)).filename().string();
                if (args.contains("ext") && args["ext"].is_string()) {
                  const auto ext = args["ext"].get<std::string>();
                  // The ending is cut only if something is left: "notes.txt" with ".txt" gives
                  // "notes", but a file named just ".txt" keeps its name.
                  if (base.ends_with(ext) && base.size() > ext.size()) base.resize(base.size() - ext.size());
                }
                return base;
              }),
      on_path("path:dirname",
              [](const fs::path& p, const nlohmann::json&) -> ShellResult {
                // A bare name such as "a" has no parent and is an error, while the root is its own
                // parent and gives "/".
                const auto parent = fs::path(normal(p)).parent_path();
                if (parent.empty()) return std::unexpected(std::string("path has no parent directory"));
                return parent.string();
              }),
      on_path("path:extname",
              [](const fs::path& p, const nlohmann::json&) -> ShellResult {
                // Only the last ending counts, so "a.tar.gz" gives "gz". A name like ".profile"
                // has no extension by the rules of std::filesystem and is an error.
                const auto ext = p.filename().extension().string();
                if (ext.empty()) return std::unexpected(std::string("path has no extension"));
                // Drops the leading dot, which is present because the extension is not empty.
                return ext.substr(1);
              }),
      on_path("path:is_absolute", [](const fs::path& p, const nlohmann::json&) -> ShellResult { return p.is_absolute(); }),
      on_path("path:normalize", [](const fs::path& p, const nlohmann::json&) -> ShellResult { return normal(p); }),
      {"path:join",
       [](CallContext&, const nlohmann::json& args) -> ShellResult {
         auto parts = string_list_arg(args, "paths");
         if (!parts) return std::unexpected(parts.error());
         return join(*parts);
       }},
      {"path:resolve",
       [](CallContext&, const nlohmann::json& args) -> ShellResult {
         auto parts = string_list_arg(args, "paths");
         if (!parts) return std::unexpected(parts.error());
         // Relative parts count from the working directory of the process, so the result depends
         // on where it was started.
         fs::path resolved = fs::current_path();
         for (const auto& part : *parts) resolved /= part;  // an absolute part starts over
         return normal(resolved);
       }},
      {"path:resolve_directory",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         auto name = string_arg(args, "directory");
         if (!name) return std::unexpected(name.error());
         const auto base = standard_directory(*name, call.shell.app_data_dir());
         // An unknown name and a place the system does not offer get the same answer.
         if (!base || base->isEmpty()) return std::unexpected("unknown directory: " + *name);
         const std::string relative = args.contains("path") && args["path"].is_string() ? args["path"].get<std::string>() : "";
         // Without a `path` the directory is returned just as it was found; only a joined path is
         // normalised.
         return relative.empty() ? base->toStdString() : normal(fs::path(base->toStdString()) / relative);
       }},
  };
}

}  // namespace shell
