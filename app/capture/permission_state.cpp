/*
 * Answers and changes the two capture permissions held in the shared capture record. The
 * microphone's flag comes from the live authorization, the system audio's from a small JSON file.
 * Queries and requests first sync the record from both sources, then take the lock again for their
 * own step. File access and the microphone request happen with the record unlocked, and a
 * successful request writes the consent back to the file.
 */
#include "permission_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "json_input.h"

namespace app {
namespace {

constexpr const char* kFileName = "capture-permissions.json";

// The file's bytes; 0 or the errno of the failure (streams would throw on a directory).
int read_whole_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[4096];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is repeated; it is not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    // Zero is the end of the file. Both endings leave through here so that the descriptor is
    // closed, with errno already saved in case close changes it.
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return error;
}

// Reads the stored consent; nullopt when there is no file.
std::expected<std::optional<bool>, Failure> read_stored_consent(const std::filesystem::path& path) {
  std::error_code ec;
  // This overload does not throw; a path that cannot be examined counts as no file.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  const std::string cannot_read = "Konnte Permission-Status nicht lesen: ";
  std::string text;
  if (const int error = read_whole_file(path, text); error != 0) return std::unexpected(cannot_read + std::strerror(error));
  if (!mc::is_valid_utf8(text)) return std::unexpected(cannot_read + "stream did not contain valid UTF-8");
  const std::string cannot_evaluate = "Konnte Permission-Status nicht auswerten: ";
  // Checked before parsing, so that no deeply nested value is ever built.
  if (auto nesting = check_json_nesting(text); !nesting) return std::unexpected(cannot_evaluate + nesting.error());
  // Broken JSON, a missing key and a wrong type throw different exceptions, all derived from
  // json::exception, so one handler turns each into a failure text.
  try {
    // Other keys are ignored; a missing key or a value that is no boolean fails.
    return nlohmann::json::parse(text).at("systemAudioGranted").get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(cannot_evaluate + e.what());
  }
}

bool is_authorized(mc::MicrophoneAuthorization& microphone) {
  return microphone.status() == mc::MicrophoneStatus::Authorized;
}

}  // namespace

nlohmann::ordered_json to_json(const CapturePermissionStateDto& state) {
  nlohmann::ordered_json json;
  json["microphoneGranted"] = state.microphone_granted;
  json["systemAudioGranted"] = state.system_audio_granted;
  return json;
}

std::expected<std::filesystem::path, Failure> permission_state_path(AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Konnte App-Datenverzeichnis nicht ermitteln: " + dir.error());
  return *dir / kFileName;
}

std::expected<void, Failure> persist_permission_state(AppHandle& app, bool /*microphone: never stored*/,
                                                      bool system_audio) {
  auto path = permission_state_path(app);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (path->has_parent_path()) {
    // A directory that already exists is no error here.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("Konnte App-Datenverzeichnis nicht erstellen: " + ec.message());
  }
  nlohmann::ordered_json json;
  json["systemAudioGranted"] = system_audio;
  const std::string bytes = json.dump();

  // Written beside the file and renamed over it, so a crash never leaves half a file.
  std::filesystem::path temporary = *path;
  // The same directory means the same file system, which rename needs to replace the file in one
  // step.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // The flush belongs to the check: a small text sits in the stream's buffer, and a full disk
    // may show only when it is written out.
    if (!out || !(out << bytes) || !out.flush()) {
      // Taken before remove, which may overwrite errno.
      const std::string reason = std::strerror(errno);
      std::filesystem::remove(temporary, ec);
      return std::unexpected("Konnte Permission-Status nicht speichern: " + reason);
    }
  }
  std::filesystem::rename(temporary, *path, ec);
  if (ec) {
    // A separate error code, so that ec still holds the reason the rename failed.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected("Konnte Permission-Status nicht speichern: " + ec.message());
  }
  return {};
}

// The file is read before the lock is taken, and a failed read leaves the record as it was.
std::expected<void, Failure> sync_permission_state_from_disk(AppHandle& app, CaptureManager& manager) {
  auto path = permission_state_path(app);
  if (!path) return std::unexpected(path.error());
  auto stored = read_stored_consent(*path);
  if (!stored) return std::unexpected(stored.error());

  auto record = manager.lock();
  if (!record) return std::unexpected(kPoisoned);
  // Only ever raises the flag: an authorization that is missing now does not clear one recorded
  // earlier.
  if (is_authorized(app.microphone())) (*record)->microphone_granted = true;
  // The optional says whether there was a file, the bool inside is its value. A stored false
  // therefore overwrites a true in the record, while no file leaves the record's value alone.
  if (*stored) (*record)->system_audio_granted = **stored;
  return {};
}

std::expected<CapturePermissionStateDto, Failure> get_capture_permission_state(AppHandle& app, CaptureManager& manager) {
  // Must come before the lock below: the sync locks the same non-recursive mutex and releases it
  // on return.
  if (auto synced = sync_permission_state_from_disk(app, manager); !synced) return std::unexpected(synced.error());
  auto record = manager.lock();
  if (!record) return std::unexpected(kPoisoned);
  CapturePermissionStateDto answer;
  // Asked again because the lock was free since the sync, and the authorization may have been
  // given meanwhile.
  if (is_authorized(app.microphone())) (*record)->microphone_granted = true;
  answer.microphone_granted = (*record)->microphone_granted;
  answer.system_audio_granted = (*record)->system_audio_granted;
  return answer;
}

// Asks for the microphone only if neither the record nor the live status has it. Once it is
// granted, the system audio consent is recorded along with it, without a question of its own.
std::expected<CapturePermissionStateDto, Failure> request_capture_permissions(AppHandle& app, CaptureManager& manager) {
  if (auto synced = sync_permission_state_from_disk(app, manager); !synced) return std::unexpected(synced.error());
  bool must_request = false;
  {
    // The lock ends with this block, so others can use the record while the microphone request is
    // pending.
    auto record = manager.lock();
    if (!record) return std::unexpected(kPoisoned);
    must_request = !(*record)->microphone_granted && !is_authorized(app.microphone());
  }
  if (must_request) {
    bool granted = false;
    const auto ran = app.run_blocking([&] { granted = app.microphone().request(); });
    // A task that did not run and a refusal give the same message, and neither changes the flags.
    if (!ran || !granted) return std::unexpected(std::string("Mikrofonzugriff wurde nicht erteilt."));
  }
  {
    auto record = manager.lock();
    if (!record) return std::unexpected(kPoisoned);
    (*record)->microphone_granted = true;
    (*record)->system_audio_granted = true;
  }
  // Called after the lock is released, so writing the file does not hold up others who want the
  // record.
  if (auto persisted = persist_permission_state(app, true, true); !persisted)
    return std::unexpected(persisted.error());
  return CapturePermissionStateDto{true, true};
}

// Runs the full request, so it also records and stores the system audio consent, though it answers
// for the microphone alone.
std::expected<bool, Failure> request_microphone_permission(AppHandle& app, CaptureManager& manager) {
  auto state = request_capture_permissions(app, manager);
  if (!state) return std::unexpected(state.error());
  return state->microphone_granted;
}

// Reports the live status only; neither the record nor the file is read.
std::string check_microphone_permission(AppHandle& app) { return std::string(mc::to_string(app.microphone().status())); }

}  // namespace app
