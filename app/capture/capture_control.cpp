#include "capture_control.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include "audio_finishing.h"
#include "capture_events.h"
#include "capture_setup.h"
#include "kept_audio.h"
#include "permission_state.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

void announce(AppHandle& app, CaptureManager::Hold& hold) { emit_status(app, to_dto(*hold.record)); }

std::optional<std::uint64_t> elapsed_since(const std::optional<mc::CaptureClock::time_point>& started_at) {
  if (!started_at) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(mc::CaptureClock::now() - *started_at).count());
}

// A failed start: its journal (if begun) ends, the status is error with the message.
std::string fail_start(AppHandle& app, CaptureManager& manager, std::string message) {
  auto hold = manager.hold();
  if (!hold) return kPoisoned;
  hold->journal.finish(0);
  set_error(*hold->record, message);
  announce(app, *hold);
  return message;
}

bool capture_permitted(AppHandle& app, CaptureManager& manager, bool& poisoned) {
  auto record = manager.lock();
  if (!record) {
    poisoned = true;
    return false;
  }
  const bool microphone =
      (*record)->microphone_granted || app.microphone().status() == mc::MicrophoneStatus::Authorized;
  return microphone && (*record)->system_audio_granted;
}

using Answer = std::expected<CaptureStateDto, std::string>;

// Starting: one start at a time, and only once the previous capture is idle. The new capture's
// number, or the answer to give instead.
std::expected<std::uint64_t, Answer> enter_starting(
    AppHandle& app, CaptureManager& manager, const std::optional<std::string>& channel_id) {
  const auto deadline = Clock::now() + kFinishingLimit;
  for (;;) {
    auto hold = manager.hold();
    if (!hold) return std::unexpected(Answer(std::unexpected(kPoisoned)));
    auto& record = *hold->record;
    if (record.capture || record.status == mc::CaptureStatus::Starting) return std::unexpected(to_dto(record));
    if (record.status != mc::CaptureStatus::Finalizing) {
      record.status = mc::CaptureStatus::Starting;
      record.channel_id = channel_id;
      record.segments.clear();
      record.error.reset();
      record.elapsed_ms.reset();
      record.channel_finished = {};
      record.spool_folder.clear();  // an earlier capture still being finished is no longer shown
      record.transcript_complete = true;
      ++record.capture_id;
      announce(app, *hold);
      return record.capture_id;
    }
    if (Clock::now() >= deadline) return std::unexpected(Answer(std::unexpected(kPreviousStillFinishing)));
    hold.reset();
    manager.wait_while_finalizing(deadline);
  }
}

}  // namespace

std::expected<CaptureStateDto, std::string> start_capture(AppHandle& app, CaptureManager& manager,
                                                          std::optional<std::string> channel_id) {
  const auto entered = enter_starting(app, manager, channel_id);
  if (!entered) return entered.error();
  const std::uint64_t capture_id = *entered;

  if (auto synced = sync_permission_state_from_disk(app, manager); !synced)
    return std::unexpected(fail_start(app, manager, synced.error()));
  bool poisoned = false;
  if (!capture_permitted(app, manager, poisoned))
    return std::unexpected(poisoned ? std::string(kPoisoned) : fail_start(app, manager, kPermissionsMissing));
  auto data_dir = app.app_data_dir();
  if (!data_dir)
    return std::unexpected(fail_start(app, manager, "Konnte App-Datenverzeichnis nicht ermitteln: " + data_dir.error()));

  // The devices open at once; the models come while the capture records.
  const auto started_at = std::chrono::system_clock::now();
  const auto spool_folder = spool_folder_for(*data_dir, started_at);
  std::optional<mc::Result<mc::MeetingCapture>> started;
  const auto job = app.run_blocking([&] {
    auto params = prepare_capture_params(app, *data_dir / "models", spool_folder);
    // The journal begins before the pipeline can deliver: what it sends while starting is kept.
    if (auto hold = manager.hold()) {
      hold->journal.begin(channel_id, started_at, spool_folder.filename().string());
      hold->record->spool_folder = spool_folder;
    }
    started.emplace(mc::MeetingCapture::start(
        std::move(params), [handle = app.shared_from_this(), capture_id](mc::CaptureEvent event) {
          forward_event(*handle, capture_id, std::move(event));
        }));
  });
  if (!job || !started || !*started) {
    std::error_code ignored;
    std::filesystem::remove_all(spool_folder, ignored);  // nothing was recorded
    if (job && started) return std::unexpected(fail_start(app, manager, (*started).error().to_string()));
    return std::unexpected(fail_start(app, manager, "Interner Fehler beim Starten der Aufnahme: " +
                                                        (job ? std::string("no result") : job.error())));
  }

  // Recording.
  auto hold = manager.hold();
  if (!hold) return std::unexpected(kPoisoned);
  auto& record = *hold->record;
  record.capture.emplace(std::move(**started));
  record.status = mc::CaptureStatus::Recording;
  record.started_at = mc::CaptureClock::now();
  announce(app, *hold);
  return to_dto(record);
}

std::expected<CaptureStateDto, std::string> stop_capture(AppHandle& app, CaptureManager& manager) {
  // Finalizing.
  std::optional<mc::MeetingCapture> capture;
  {
    auto hold = manager.hold();
    if (!hold) return std::unexpected(kPoisoned);
    auto& record = *hold->record;
    if (!record.capture) return std::unexpected(mc::CaptureError::not_running().to_string());
    capture.emplace(std::move(*record.capture));
    record.capture.reset();
    record.elapsed_ms = elapsed_since(record.started_at);
    record.status = mc::CaptureStatus::Finalizing;
    record.started_at.reset();
    record.channel_finished = {};
    announce(app, *hold);
  }
  // Without the locks: the pipeline's threads take them to deliver the last transcripts.
  std::move(*capture).stop();
  auto record = manager.lock();
  if (!record) return std::unexpected(kPoisoned);
  return to_dto(**record);
}

// The journal's lock keeps the order (whoever changes the record's segments or status holds it);
// the record's lock is held only around what the record and the page see, never across the
// journal's flush, so that the window's readers of the record never wait on the disk.
void deliver_transcript(AppHandle& app, CaptureManager& manager, std::uint64_t capture, mc::TranscriptSegment segment) {
  auto journal = manager.journal();
  {
    auto record = manager.lock();
    if (!record) return app.emit(kSegmentEvent, mc::to_json(segment));
    if ((*record)->capture_id != capture || !capturing((*record)->status)) {
      std::fprintf(stderr, "[capture] a transcript of capture %llu arrived after it ended; left out\n",
                   static_cast<unsigned long long>(capture));
      return;
    }
  }
  // On the disk before the page has it.
  journal.append(segment);
  auto record = manager.lock();
  if (!record) return;
  app.emit(kSegmentEvent, mc::to_json(segment));
  (*record)->segments.push_back(std::move(segment));
}

void finish_channel(AppHandle& app, CaptureManager& manager, std::uint64_t capture, mc::Channel channel,
                    bool complete) {
  std::filesystem::path done_with;  // a complete transcript's audio
  std::uint64_t elapsed_ms = 0;
  {
    auto hold = manager.hold();
    if (!hold) return;
    auto& record = *hold->record;
    if (record.capture_id != capture || record.status != mc::CaptureStatus::Finalizing) return;
    record.channel_finished[static_cast<std::size_t>(channel)] = true;
    record.transcript_complete = record.transcript_complete && complete;
    if (!std::ranges::all_of(record.channel_finished, std::identity{})) return announce(app, *hold);
    if (!record.transcript_complete) {
      // Its journal stays open in its audio folder, beside the audio, and is finished from there
      // at once, beside whatever starts next.
      std::fprintf(stderr, "[capture] the transcript is not complete; its audio waits in %s to be finished\n",
                   record.spool_folder.c_str());
      hold->journal.leave_unfinished();
      record.status = mc::CaptureStatus::Idle;
      announce(app, *hold);
      hold.reset();
      return finish_cut_off_captures_later(app);
    }
    done_with = record.spool_folder;
    elapsed_ms = record.elapsed_ms.value_or(0);
  }
  // The journal's end line on the disk first, then the audio goes: the other way round, a kill or
  // a failed write in between left a record marked incomplete with no audio to finish it from.
  // Both before anyone can see the final status, and without the record's lock held.
  const bool ended = manager.journal().finish(elapsed_ms);
  if (!ended)
    std::fprintf(stderr, "[capture] the journal's end line could not be written; the audio stays in %s until it is\n",
                 done_with.c_str());
  else if (auto data_dir = app.app_data_dir(); data_dir && !done_with.empty())
    discard_audio(*data_dir, done_with);
  auto hold = manager.hold();
  if (!hold) return;
  auto& record = *hold->record;
  if (ended) record.spool_folder.clear();
  record.status = mc::CaptureStatus::Idle;
  announce(app, *hold);
  hold.reset();
  // A model this capture had may be the one an earlier capture waited for to be finished.
  if (ended) finish_cut_off_captures_later(app);
}

}  // namespace app
