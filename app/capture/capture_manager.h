// The application-wide record of the note-taker, behind one lock, and its snapshot.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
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
  std::array<bool, 2> channel_finished{};  // indexed by Channel: its transcriber is done
  // Where the capture's audio is spooled, and whether all of it was transcribed.
  std::filesystem::path spool_folder;
  bool transcript_complete = true;
  // Numbers the captures: every event names its capture, and lands only while that capture is
  // the record's.
  std::uint64_t capture_id = 0;
};

// The record and the journal, each behind its lock. A holder of the record's lock that leaves by
// an exception marks it unusable: from then on every lock attempt fails, and the record is never
// touched again.
class CaptureManager {
 public:
  // Without a journal file, the record lives in memory only.
  CaptureManager() = default;
  explicit CaptureManager(std::filesystem::path journal_file, CaptureJournal::Flush journal_flush = {})
      : journal_(std::move(journal_file), std::move(journal_flush)) {}

  class Guard {
   public:
    explicit Guard(CaptureManager& manager);
    // Those waiting for the record to change look again.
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

  // The record alone, or nothing when an earlier holder aborted.
  std::optional<Guard> lock();

  // Both locks, in the one order every holder takes them: the journal's, then the record's. Whoever
  // changes the record's segments or status holds both, so the journal, the record and the page
  // see every change in one order.
  struct Hold {
    CaptureJournal::Writer journal;
    Guard record;
  };
  std::optional<Hold> hold();
  // The journal's lock alone, for one who appends to the journal and takes the record's lock only
  // around what the record and the page see, so that no reader of the record waits on the disk.
  CaptureJournal::Writer journal() { return journal_.lock(); }

  // Waits, without holding anything, until the record is no longer finalizing or `deadline`
  // passes; whether it is no longer finalizing.
  bool wait_while_finalizing(std::chrono::steady_clock::time_point deadline);
  // Waits, without holding anything, until no capture is starting, recording or finalizing; false
  // when the record became unusable.
  bool wait_while_capturing();

  // The finishing of captures from their audio: one pass at a time, and a pass asked for while one
  // runs makes that one look again once it is through.
  struct FinishingPasses {
    std::mutex mutex;
    bool running = false;
    bool again = false;
    bool orphans_said = false;  // the folders that cannot be finished, once a run
  };
  FinishingPasses& finishing() { return finishing_; }

 private:
  friend void restore_from_journal(CaptureManager& manager);

  CaptureJournal journal_;
  FinishingPasses finishing_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool poisoned_ = false;
  CaptureRecord record_;
};

inline constexpr const char* kPoisoned = "capture state mutex poisoned";
// How long a finishing capture is waited for, by a new start and by quit.
inline constexpr std::chrono::seconds kFinishingLimit{30};

// A capture is starting, recording or finalizing: its pipeline may still deliver.
bool capturing(mc::CaptureStatus status);

// The snapshot; called only with the lock held.
CaptureStateDto to_dto(const CaptureRecord& record);

// Status error with the message; nothing else changes. Called with the record held.
void set_error(CaptureRecord& record, const std::string& message);

// At start-up: the capture of a journal that did not end cleanly becomes the record, idle, with
// its spool folder: finish_cut_off_capture transcribes what it did not.
void restore_from_journal(CaptureManager& manager);

// The status alone, for those who poll it: a snapshot would copy the whole transcript.
std::expected<mc::CaptureStatus, std::string> get_capture_status(CaptureManager& manager);

// The command: a snapshot of the record.
std::expected<CaptureStateDto, std::string> get_capture_state(CaptureManager& manager);

}  // namespace app
