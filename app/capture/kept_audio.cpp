/*
 * Picks the spool folder for a capture and decides what becomes of its audio afterwards. The
 * stored choice and the environment variable meet in one function, which the discard step asks
 * only when it runs, so a choice stored during a capture still counts for it.
 */
#include "kept_audio.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture_journal.h"
#include "utc_stamp.h"

namespace app {
namespace {

constexpr const char* kSettingsFile = "audio-settings.json";

}  // namespace

std::filesystem::path spool_folder_for(const std::filesystem::path& data_dir,
                                       std::chrono::system_clock::time_point started) {
  const auto stamp = utc_stamp(started, "%Y%m%dT%H%M%S");
  auto folder = data_dir / kAudioFolderName / stamp;
  // A folder that exists is not reused: with "20261218T143000.123Z" taken,
  // "20261218T143000.123Z-2" is tried, then "-3". Nothing is created here.
  for (int n = 2; std::filesystem::exists(folder); ++n) folder = data_dir / kAudioFolderName / (stamp + ("-" + std::to_string(n)));
  return folder;
}

bool keep_audio(const std::filesystem::path& data_dir) {
  // A non-empty value settles it without reading the file: "0" or "yes" means no, even where the
  // stored choice is yes.
  if (const char* value = std::getenv("BREVORA_KEEP_AUDIO"); value != nullptr && *value != '\0')
    return std::string_view(value) == "1";
  std::ifstream in(data_dir / kSettingsFile);
  // A missing or broken file gives a discarded value instead of an exception; that is no object,
  // so the answer is no.
  const auto settings = nlohmann::json::parse(in, nullptr, false);
  return settings.is_object() && settings.value("keepAudio", false) == true;
}

std::expected<void, std::string> store_keep_audio(const std::filesystem::path& data_dir, bool keep) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const auto file = data_dir / kSettingsFile;
  auto temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << nlohmann::json{{"keepAudio", keep}}.dump();
    // A failed open or write shows here, before the rename, so the previous settings file stays as
    // it was. The enclosing block closes the stream before the file is moved.
    if (!out.flush()) return std::unexpected("Konnte die Einstellung nicht speichern: " + temporary.string());
  }
  std::filesystem::rename(temporary, file, ec);
  if (ec) return std::unexpected("Konnte die Einstellung nicht speichern: " + ec.message());
  return {};
}

void discard_audio(const std::filesystem::path& data_dir, const std::filesystem::path& spool_folder) {
  if (spool_folder.empty()) return;
  if (keep_audio(data_dir)) {
    std::fprintf(stderr, "[capture] the meeting's audio is kept in %s\n", spool_folder.c_str());
    std::error_code ignored;
    std::filesystem::remove(spool_folder / kFolderJournalName, ignored);
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(spool_folder, ec);
  if (ec) std::fprintf(stderr, "[capture] could not delete %s: %s\n", spool_folder.c_str(), ec.message().c_str());
}

}  // namespace app
