// Images the page creates: from encoded bytes, from a file of the application's own, or from
// RGBA pixels; read back as RGBA pixels and size.
#include <filesystem>

#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "shell/commands/shell_objects.h"
#include "shell/shell.h"
#include "shell/windows/browser_window.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::expected<QByteArray, std::string> bytes_arg(const nlohmann::json& args, const char* key) {
  const auto invalid = std::string("invalid args `") + key + "`: expected a list of bytes";
  if (!args.is_object() || !args.contains(key) || !args[key].is_array()) return std::unexpected(invalid);
  QByteArray bytes;
  bytes.reserve(static_cast<qsizetype>(args[key].size()));
  for (const auto& value : args[key]) {
    // Negative numbers and fractions are not unsigned in the parsed JSON, so -1, 2.0 and 256 are
    // each refused. One bad entry rejects the whole list.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255) return std::unexpected(invalid);
    bytes.append(static_cast<char>(value.get<std::uint64_t>()));
  }
  return bytes;
}

// Whether `path` lies inside `root`, after resolving links and "..".
bool inside(const fs::path& path, const fs::path& root) {
  std::error_code error;
  const auto real_root = fs::weakly_canonical(root, error);
  if (error) return false;
  // Compares whole path components, so "/data/app2" is not inside "/data/app", while the root
  // itself counts as inside. Only the root is resolved here; the caller must pass a path that is
  // already canonical.
  const auto [root_end, path_at] = std::mismatch(real_root.begin(), real_root.end(), path.begin(), path.end());
  return root_end == real_root.end();
}

ShellResult added(CallContext& call, QImage image) {
  // The image goes into the calling window's table, and the answer is what add returns for it. The
  // image must own its pixels, since the table keeps it after the handler has ended.
  return call.window.resources().add(std::make_unique<ImageResource>(std::move(image)));
}

}  // namespace

std::expected<QIcon, std::string> icon_arg(const ResourceTable& table, const nlohmann::json& args, const char* key) {
  // A missing or null argument means no icon and succeeds with an empty QIcon; only a bad image
  // reference is an error.
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return QIcon();
  auto image = table.get<ImageResource>(args, key);
  if (!image) return std::unexpected(image.error());
  return QIcon(QPixmap::fromImage((*image)->image));
}

fs::path resource_dir() {
  // Relative to the executable: from "/opt/x/bin" this leads to the resource folder under
  // "/opt/x/share".
  return fs::path(QCoreApplication::applicationDirPath().toStdString()).parent_path() / "share" / kResourceDirName;
}

std::vector<ShellCommand> image_commands() {
  return {
      {"image:new",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         auto rgba = bytes_arg(args, "rgba");
         if (!rgba) return std::unexpected(rgba.error());
         auto width = number_arg(args, "width");
         auto height = number_arg(args, "height");
         if (!width || !height || *width < 1 || *height < 1 || *width != int(*width) || *height != int(*height))
           return std::unexpected(std::string("invalid args `width`/`height`: expected positive whole numbers"));
         const auto w = static_cast<int>(*width), h = static_cast<int>(*height);
         // Four bytes per pixel, so 2x2 needs exactly 16. The product is computed as qsizetype
         // because 40000x40000 needs 6.4 billion bytes, more than an int holds.
         if (rgba->size() != qsizetype(w) * h * 4)
           return std::unexpected("rgba holds " + std::to_string(rgba->size()) + " bytes, a " + std::to_string(w) + "x" +
                                  std::to_string(h) + " image needs " + std::to_string(qsizetype(w) * h * 4));
         QImage image(reinterpret_cast<const uchar*>(rgba->constData()), w, h, w * 4, QImage::Format_RGBA8888);
         // The QImage above only refers to the bytes in rgba, which are freed when the handler
         // returns, so a deep copy is what gets stored.
         return added(call, image.copy());
       }},
      {"image:from_bytes",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         auto bytes = bytes_arg(args, "bytes");
         if (!bytes) return std::unexpected(bytes.error());
         QImage image = QImage::fromData(*bytes);
         if (image.isNull()) return std::unexpected(std::string("not an image in a known format"));
         // Stored as RGBA8888 whatever the source format, because image:rgba reads the lines as
         // four bytes per pixel in that order.
         return added(call, image.convertToFormat(QImage::Format_RGBA8888));
       }},
      {"image:from_path",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         auto path = string_arg(args, "path");
         if (!path) return std::unexpected(path.error());
         std::error_code error;
         const auto real = fs::weakly_canonical(fs::path(*path), error);
         // The absolute check looks at the path as given, since canonicalizing may already have
         // completed a relative one from the working directory. A link inside an allowed folder
         // that points elsewhere is refused, because its resolved target is compared.
         if (error || !fs::path(*path).is_absolute() ||
             !(inside(real, call.shell.app_data_dir()) || inside(real, resource_dir())))
           return std::unexpected("path not allowed: " + *path + " (only the application's data and resource directories)");
         // Opens the resolved path, the one that was compared, rather than the text from the page.
         QImage image(QString::fromStdString(real.string()));
         if (image.isNull()) return std::unexpected("cannot read an image from " + *path);
         return added(call, image.convertToFormat(QImage::Format_RGBA8888));
       }},
      {"image:rgba",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         auto image = call.window.resources().get<ImageResource>(args);
         if (!image) return std::unexpected(image.error());
         const QImage& pixels = (*image)->image;
         json bytes = json::array();
         for (int y = 0; y < pixels.height(); ++y) {
           const uchar* line = pixels.constScanLine(y);
           // Reads line by line and stops at width times four, so padding at the end of a line
           // would not reach the page. A 2x2 image gives a flat list of 16 numbers, top row first,
           // in the layout image:new accepts.
           for (int x = 0; x < pixels.width() * 4; ++x) bytes.push_back(line[x]);
         }
         return bytes;
       }},
      {"image:size",
       [](CallContext& call, const nlohmann::json& args) -> ShellResult {
         auto image = call.window.resources().get<ImageResource>(args);
         if (!image) return std::unexpected(image.error());
         return json{{"width", (*image)->image.width()}, {"height", (*image)->image.height()}};
       }},
  };
}

}  // namespace shell
