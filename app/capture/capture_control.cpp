#include "capture_control.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "capture_events.h"
#include "capture_setup.h"
#include "kept_audio.h"
#include "permission_state.h"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

// The caller passes its hold, so the state is built and sent while both locks are still held; call
// it after the last change to the record.
void announce(AppHandle& app, CaptureManager::Hold& hold) { emit_status(app, to_dto(*hold.record)); }

std::optional<std::uint64_t> elapsed_since(const std::optional<mc::CaptureClock::time_point>& started_at) {
  if (!started_at) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(mc::CaptureClock::now() - *started_at).count());
}

// A failed start: its journal (if begun) ends, the status is error with the message.
std::string fail_start(AppHandle& app, CaptureManager& manager, std::string message) {
  // Leaving Starting matters as much as the message: enter_starting answers further starts with
  // the current state for as long as the status is Starting.
  auto hold = manager.hold();
  if (!hold) return kPoisoned;
  // Without a begin the journal is inactive and this writes nothing, so failures before and after
  // begin can share this path.
  hold->journal.finish(0);
  set_error(*hold->record, message);
  announce(app, *hold);
  return message;
}

// The microphone counts as granted by the stored flag or by asking the system now, while system
// audio rests on the stored flag alone. `poisoned` tells a broken record apart from a missing
// permission, since both return false.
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
    if (auto hold = manager.hold()) hold->journal.begin(channel_id, started_at, spool_folder.filename().string());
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
  record.spool_folder = spool_folder;
  record.transcript_complete = true;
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
    const auto status = (*record)->status;
    const bool live = status == mc::CaptureStatus::Starting || status == mc::CaptureStatus::Recording ||
                      status == mc::CaptureStatus::Finalizing;
    if ((*record)->capture_id != capture || !live) {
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
  {
    auto hold = manager.hold();
    if (!hold) return;
    auto& record = *hold->record;
    if (record.capture_id != capture || record.status != mc::CaptureStatus::Finalizing) return;
    record.channel_finished[static_cast<std::size_t>(channel)] = true;
    record.transcript_complete = record.transcript_complete && complete;
    if (!std::ranges::all_of(record.channel_finished, std::identity{})) return announce(app, *hold);
    if (!record.transcript_complete) {
      // Its journal stays open and its audio stays: the next start of Brevora finishes it.
      std::fprintf(stderr, "[capture] the transcript is not complete; its audio waits in %s for the next start\n",
                   record.spool_folder.c_str());
      record.status = mc::CaptureStatus::Idle;
      return announce(app, *hold);
    }
    done_with = record.spool_folder;
  }
  // The audio goes before anyone can see the final status, and without the locks held.
  if (auto data_dir = app.app_data_dir(); data_dir && !done_with.empty()) discard_audio(*data_dir, done_with);
  auto hold = manager.hold();
  if (!hold) return;
  auto& record = *hold->record;
  // Idle: the journal ends before anyone can see the final status.
  hold->journal.finish(record.elapsed_ms.value_or(0));
  record.spool_folder.clear();
  record.status = mc::CaptureStatus::Idle;
  announce(app, *hold);
}

// A segment of the cut-off capture, while its record is the one shown; journaled as
// deliver_transcript does.
void deliver_recovered(AppHandle& app, CaptureManager& manager, std::uint64_t capture, mc::TranscriptSegment segment) {
  auto journal = manager.journal();
  const auto shown = [&](auto& record) {
    return record && (*record)->capture_id == capture && (*record)->status == mc::CaptureStatus::Idle;
  };
  if (auto record = manager.lock(); !shown(record)) return;
  journal.append(segment);
  auto record = manager.lock();
  if (!shown(record)) return;
  app.emit(kSegmentEvent, mc::to_json(segment));
  // A restored record's time runs to its last segment, the ones found now included.
  (*record)->elapsed_ms = std::max((*record)->elapsed_ms.value_or(0), segment.end_ms);
  (*record)->segments.push_back(std::move(segment));
}

void finish_cut_off_capture(AppHandle& app, CaptureManager& manager) {
  // The restored record names the audio it was cut off from, and what it holds of it.
  std::uint64_t capture = 0;
  std::filesystem::path folder;
  // Per channel, the journal's last segment: the replay cuts as the capture did, so what it finds
  // after that is what the journal lacks.
  std::optional<mc::TranscriptSegment> last_held[2];
  {
    auto hold = manager.hold();
    if (!hold) return;
    auto& record = *hold->record;
    std::error_code ec;
    if (record.status != mc::CaptureStatus::Idle || record.transcript_complete || record.spool_folder.empty() ||
        !std::filesystem::exists(record.spool_folder, ec))
      return;
    capture = record.capture_id;
    folder = record.spool_folder;
    for (const auto& segment : record.segments) {
      auto& last = last_held[static_cast<std::size_t>(segment.channel)];
      if (!last || segment.end_ms > last->end_ms) last = segment;
    }
    hold->journal.resume();
  }
  const auto data_dir = app.app_data_dir();
  if (!data_dir) return;
  std::fprintf(stderr, "[capture] finishing the transcript of %s from its audio\n", folder.c_str());

  // Heard again from the spool, with the models on the disk (fetched first if need be).
  auto params = prepare_capture_params(app, *data_dir / "models", folder);
  auto vad = params.fetch_vad_model();
  auto model = vad ? params.fetch_model() : std::unexpected(vad.error());
  if (!model) {
    std::fprintf(stderr, "[capture] %s; the transcript is finished at a later start\n", model.error().to_string().c_str());
    return;
  }
  params.vad_model_path = *vad;
  params.model_path = *model;
  params.fetch_vad_model = params.fetch_model = params.fetch_speaker_model = {};
  params.replay_spool = true;
  params.echo_cancellation = false;  // the microphone was spooled with the echo removed

  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  bool complete = true;
  auto replay = mc::MeetingCapture::start(std::move(params), [&, handle = app.shared_from_this()](mc::CaptureEvent event) {
    if (auto* transcript = std::get_if<mc::CaptureEvent::Transcript>(&event.value)) {
      // What the journal holds already is not sent again, nor a segment that begins in the first
      // half of its last one: that one cut a few ms elsewhere (a spool kept before the replay cut
      // as the capture did), the same words again. The segment after it begins in its last 300 ms.
      const auto& last = last_held[static_cast<std::size_t>(transcript->segment.channel)];
      const auto& found = transcript->segment;
      if (!last || (found.end_ms > last->end_ms && 2 * found.start_ms >= last->start_ms + last->end_ms))
        deliver_recovered(*handle, manager, capture, std::move(transcript->segment));
    } else if (auto* end = std::get_if<mc::CaptureEvent::ChannelFinished>(&event.value)) {
      std::lock_guard lock(mutex);
      complete = complete && end->complete;
      ++finished;
      changed.notify_all();
    }
  });
  if (!replay) {
    std::fprintf(stderr, "[capture] %s; the transcript is finished at a later start\n", replay.error().to_string().c_str());
    return;
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == 2; });
  }
  std::filesystem::path done_with;
  {
    auto hold = manager.hold();
    if (!hold || !complete) return;
    auto& record = *hold->record;
    if (record.capture_id != capture) return;  // a new capture began: the next start goes on
    hold->journal.finish(record.elapsed_ms.value_or(0));
    record.transcript_complete = true;
    done_with = std::exchange(record.spool_folder, {});
  }
  std::fprintf(stderr, "[capture] the transcript of %s is complete\n", folder.c_str());
  discard_audio(*data_dir, done_with);
}

}  // namespace app
