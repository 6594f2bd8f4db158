// A capture's audio on the disk: each capture spools both channels into a folder of its own under
// the data directory's "audio" folder. Once its transcript is complete the folder is deleted, unless
// the user keeps the audio: BREVORA_KEEP_AUDIO=1, or the menu's "Audio behalten", stored beside the
// consent ("audio-settings.json").
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace app {

inline constexpr const char* kAudioFolderName = "audio";

// "<data>/audio/20261218T143000.123Z": a new capture's spool folder, named for its start.
std::filesystem::path spool_folder_for(const std::filesystem::path& data_dir, std::chrono::system_clock::time_point started);

// Whether a complete capture's audio stays: the environment, else the stored choice (default no).
bool keep_audio(const std::filesystem::path& data_dir);
// Stores the menu's choice; the error text if it could not be stored.
std::expected<void, std::string> store_keep_audio(const std::filesystem::path& data_dir, bool keep);

// A capture whose transcript is complete and which the page has: its spool folder is deleted unless
// the audio is kept, and a kept folder's journal goes (nothing is owed any more); a failure is one
// line.
void discard_audio(const std::filesystem::path& data_dir, const std::filesystem::path& spool_folder);

}  // namespace app
