// The application-wide record of the note-taker, behind one lock, and its snapshot.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture_journal.h"
#include "meeting_capture/pipeline.h"

namespace app {

namespace mc = meeting_capture;

struct CaptureStateDto {
  mc::CaptureStatus status = mc::CaptureStatus::Idle;
  std::optional<std::string> channel_id;
  std::optional<std::uint64_t> elapsed_ms;
  std::vector<mc::TranscriptSegment> segments;
  std::optional<std::string> error;

  bool operator==(const CaptureStateDto&) const = default;
};

// {"status","channelId","elapsedMs","segments","error"}, every key always present.
nlohmann::ordered_json to_json(const CaptureStateDto& state);

struct CaptureRecord {
  std::optional<mc::MeetingCapture> capture;
  mc::CaptureStatus status = mc::CaptureStatus::Idle;
  std::optional<std::string> channel_id;
  std::vector<mc::TranscriptSegment> segments;
  std::optional<std::string> error;
  std::optional<mc::CaptureClock::time_point> started_at;
  std::optional<std::uint64_t> elapsed_ms;
  bool microphone_granted = false;
  bool system_audio_granted = false;
  bool me_finished = false;
  bool others_finished = false;
  // Numbers the captures, so that events of an earlier one that still finishes are told apart.
  std::uint64_t capture_id = 0;
};

// The record and its lock. A holder that leaves by an exception marks the lock unusable: from
// then on every lock attempt fails, and the record is never touched again.
class CaptureManager {
 public:
  // Without a journal file, the record lives in memory only.
  CaptureManager() = default;
  explicit CaptureManager(std::filesystem::path journal_file) : journal_(std::move(journal_file)) {}

  // Taken before the lock by whoever changes the record's segments (see CaptureJournal).
  CaptureJournal& journal() { return journal_; }

  class Guard {
   public:
    explicit Guard(CaptureManager& manager);
    ~Guard();
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    CaptureRecord* operator->() { return &manager_->record_; }
    CaptureRecord& operator*() { return manager_->record_; }

   private:
    CaptureManager* manager_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // The guard, or nothing when an earlier holder aborted.
  std::optional<Guard> lock();

 private:
  CaptureJournal journal_;
  std::mutex mutex_;
  bool poisoned_ = false;
  CaptureRecord record_;
};

inline constexpr const char* kPoisoned = "capture state mutex poisoned";

// The snapshot; called only with the lock held.
CaptureStateDto to_dto(const CaptureRecord& record);

// Status error with the message; nothing else changes. Fails only on an unusable lock.
std::expected<void, std::string> set_error(CaptureManager& manager, const std::string& message);

// At start-up: the capture of a journal that did not end cleanly becomes the record, idle.
void restore_from_journal(CaptureManager& manager);

// The status alone, for those who poll it: a snapshot would copy the whole transcript.
std::expected<mc::CaptureStatus, std::string> get_capture_status(CaptureManager& manager);

// The command: a snapshot of the record.
std::expected<CaptureStateDto, std::string> get_capture_state(CaptureManager& manager);

}  // namespace app
