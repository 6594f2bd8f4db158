/*
 * Guards the one capture record with a mutex and lets callers read it, change it or wait for its
 * status to change. Access goes through a Guard, whose destructor wakes the waiters and, when an
 * exception is unwinding through it, poisons the record so that later lock attempts return
 * nothing. Where the journal is needed too, hold takes its lock first.
 */
#include "capture_manager.h"

#include <exception>

#include "kept_audio.h"

namespace app {

// Remembers the count of exceptions in flight, so a guard taken during someone else's unwinding
// doesn't poison the record: 1 at entry and 1 at exit is fine, 0 and then 1 is not.
CaptureManager::Guard::Guard(CaptureManager& manager)
    : manager_(&manager), lock_(manager.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

CaptureManager::Guard::~Guard() {
  // A moved-from guard no longer owns the lock and must neither poison nor notify.
  if (!lock_.owns_lock()) return;
  // Leaving by an exception may have left the record half-changed.
  if (std::uncaught_exceptions() > exceptions_at_entry_) manager_->poisoned_ = true;
  manager_->changed_.notify_all();
}

std::optional<CaptureManager::Guard> CaptureManager::lock() {
  // poisoned_ is read only once the mutex is held; on nullopt the local guard releases it.
  Guard guard(*this);
  if (poisoned_) return std::nullopt;
  return guard;
}

std::optional<CaptureManager::Hold> CaptureManager::hold() {
  auto journal = journal_.lock();
  auto record = lock();
  if (!record) return std::nullopt;
  return Hold{std::move(journal), std::move(*record)};
}

bool CaptureManager::wait_while_finalizing(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Poisoning ends the wait at once, but the result is then false, just as when the deadline
  // passes while still finalizing.
  return changed_.wait_until(lock, deadline,
                             [&] { return poisoned_ || record_.status != mc::CaptureStatus::Finalizing; }) &&
         !poisoned_;
}

bool CaptureManager::wait_while_capturing() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return poisoned_ || !capturing(record_.status); });
  return !poisoned_;
}

bool capturing(mc::CaptureStatus status) {
  return status == mc::CaptureStatus::Starting || status == mc::CaptureStatus::Recording ||
         status == mc::CaptureStatus::Finalizing;
}

nlohmann::ordered_json to_json(const CaptureStateDto& state) {
  nlohmann::ordered_json json;
  json["status"] = mc::json_name(state.status);
  json["channelId"] = state.channel_id ? nlohmann::ordered_json(*state.channel_id) : nullptr;
  json["elapsedMs"] = state.elapsed_ms ? nlohmann::ordered_json(*state.elapsed_ms) : nullptr;
  json["segments"] = nlohmann::ordered_json::array();
  for (const auto& segment : state.segments) json["segments"].push_back(mc::to_json(segment));
  json["error"] = state.error ? nlohmann::ordered_json(*state.error) : nullptr;
  return json;
}

CaptureStateDto to_dto(const CaptureRecord& record) {
  CaptureStateDto dto;
  dto.status = record.status;
  // While recording, the time is computed from the start, so 61 seconds in gives 61000; otherwise
  // the stored value is used. Without a start time it stays empty.
  if (record.status == mc::CaptureStatus::Recording) {
    if (record.started_at) {
      dto.elapsed_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(mc::CaptureClock::now() - *record.started_at).count());
    }
  } else {
    dto.elapsed_ms = record.elapsed_ms;
  }
  dto.channel_id = record.channel_id;
  dto.segments = record.segments;
  dto.error = record.error;
  return dto;
}

void set_error(CaptureRecord& record, const std::string& message) {
  record.status = mc::CaptureStatus::Error;
  record.error = message;
}

void restore_from_journal(CaptureManager& manager) {
  auto restored = manager.journal_.restore();
  if (!restored) return;
  // Taken only after the journal was read, so the disk read doesn't block the record. Below,
  // elapsed_ms() must run before the segments are moved out.
  auto record = manager.lock();
  if (!record) return;
  (*record)->status = mc::CaptureStatus::Idle;
  (*record)->channel_id = restored->channel_id;
  (*record)->elapsed_ms = restored->elapsed_ms();
  (*record)->segments = std::move(restored->segments);
  if (!restored->audio.empty()) {
    const auto folder = manager.journal_.file().parent_path() / kAudioFolderName / restored->audio;
    (*record)->spool_folder = folder;
    // A journal of an earlier version names its audio without a link in it: the finishing reads
    // the capture's journal from its folder.
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec) && !std::filesystem::exists(folder / kFolderJournalName, ec))
      std::filesystem::create_hard_link(manager.journal_.file(), folder / kFolderJournalName, ec);
  }
  (*record)->transcript_complete = false;
}

std::expected<mc::CaptureStatus, std::string> get_capture_status(CaptureManager& manager) {
  auto record = manager.lock();
  if (!record) return std::unexpected(kPoisoned);
  return (*record)->status;
}

std::expected<CaptureStateDto, std::string> get_capture_state(CaptureManager& manager) {
  auto record = manager.lock();
  if (!record) return std::unexpected(kPoisoned);
  // The copy is made while the guard lives. The first star opens the optional, the second the
  // guard.
  return to_dto(**record);
}

}  // namespace app
