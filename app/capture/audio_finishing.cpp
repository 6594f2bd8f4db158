#include "audio_finishing.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "capture_events.h"
#include "capture_setup.h"
#include "kept_audio.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// The record shows the capture spooled into `folder`, and it is no longer recording.
bool shows(const CaptureRecord& record, const fs::path& folder) {
  return !folder.empty() && record.spool_folder == folder && !capturing(record.status);
}

// The audio folders whose journal is in them, oldest first, but the one a capture records into.
// A folder without one that is not kept is said once: nothing tells what of it the page has.
std::vector<fs::path> folders_owed(const fs::path& data_dir, CaptureManager& manager, bool say_orphans) {
  std::vector<fs::path> owed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / kAudioFolderName, ec)) {
    std::error_code ignored;
    if (!entry.is_directory(ignored)) continue;
    if (fs::exists(entry.path() / kFolderJournalName, ignored)) owed.push_back(entry.path());
    else if (say_orphans && !keep_audio(data_dir))
      std::fprintf(stderr, "[capture] %s cannot be finished: no journal says what of it was transcribed; it stays\n",
                   entry.path().c_str());
  }
  std::ranges::sort(owed);
  auto record = manager.lock();
  if (!record) return {};
  if (capturing((*record)->status)) std::erase(owed, (*record)->spool_folder);
  return owed;
}

// What the journal does not hold yet, heard again from the spool; whether the transcript is now
// complete (else the reason is said).
bool transcribe_rest(AppHandle& app, CaptureManager& manager, const fs::path& data_dir, const fs::path& folder,
                     CaptureJournal& journal, JournaledCapture& capture) {
  // Per channel, the journal's last segment: the replay cuts as the capture did, so what it finds
  // after that is what the journal lacks.
  std::optional<mc::TranscriptSegment> last_held[2];
  for (const auto& segment : capture.segments) {
    auto& last = last_held[static_cast<std::size_t>(segment.channel)];
    if (!last || segment.end_ms > last->end_ms) last = segment;
  }
  std::fprintf(stderr, "[capture] finishing the transcript of %s from its audio\n", folder.c_str());
  const auto cannot = [&](const std::string& why) {
    std::fprintf(stderr, "[capture] the transcript of %s cannot be finished now: %s; its audio stays for a later try\n",
                 folder.c_str(), why.c_str());
    return false;
  };

  // Heard again from the spool, with the models on the disk (fetched first if need be).
  auto params = prepare_capture_params(app, data_dir / "models", folder);
  auto vad = params.fetch_vad_model();
  auto model = vad ? params.fetch_model() : std::unexpected(vad.error());
  if (!model) return cannot(model.error().to_string());
  params.vad_model_path = *vad;
  params.model_path = *model;
  params.fetch_vad_model = params.fetch_model = params.fetch_speaker_model = {};
  params.replay_spool = true;
  params.echo_cancellation = false;  // the microphone was spooled with the echo removed
  journal.lock().resume();

  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  bool complete = true;
  auto replay = mc::MeetingCapture::start(std::move(params), [&, handle = app.shared_from_this()](mc::CaptureEvent event) {
    if (auto* transcript = std::get_if<mc::CaptureEvent::Transcript>(&event.value)) {
      auto& segment = transcript->segment;
      // What the journal holds already is not sent again, nor a segment that begins in the first
      // half of its last one: that one cut a few ms elsewhere (a spool kept before the replay cut
      // as the capture did), the same words again. The segment after it begins in its last 300 ms.
      const auto& last = last_held[static_cast<std::size_t>(segment.channel)];
      if (last && (segment.end_ms <= last->end_ms || 2 * segment.start_ms < last->start_ms + last->end_ms)) return;
      // Into this capture's journal alone; to the page only while the record shows it.
      auto writer = journal.lock();
      writer.append(segment);
      capture.segments.push_back(segment);
      auto record = manager.lock();
      if (!record || !shows(**record, folder)) return;
      handle->emit(kSegmentEvent, mc::to_json(segment));
      // A restored record's time runs to its last segment, the ones found now included.
      (*record)->elapsed_ms = std::max((*record)->elapsed_ms.value_or(0), segment.end_ms);
      (*record)->segments.push_back(std::move(segment));
    } else if (auto* end = std::get_if<mc::CaptureEvent::ChannelFinished>(&event.value)) {
      std::lock_guard lock(mutex);
      complete = complete && end->complete;
      ++finished;
      changed.notify_all();
    }
  });
  if (!replay) return cannot(replay.error().to_string());
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == 2; });
  }
  if (!complete) return cannot("not all of its audio could be heard");
  if (!journal.lock().finish(capture.elapsed_ms()))
    return cannot("the journal's end line could not be written");
  capture.ended = true;
  return true;
}

// The page gets the complete capture: in the record that shows it, or as the record once no
// capture runs. False when the record became unusable.
bool show_complete(AppHandle& app, CaptureManager& manager, const fs::path& folder, JournaledCapture capture) {
  for (;;) {
    {
      auto hold = manager.hold();
      if (!hold) return false;
      auto& record = *hold->record;
      if (shows(record, folder)) {
        record.transcript_complete = true;
        record.spool_folder.clear();
        emit_status(app, to_dto(record));
        return true;
      }
      if (!capturing(record.status)) {
        record.status = mc::CaptureStatus::Idle;
        record.channel_id = std::move(capture.channel_id);
        record.elapsed_ms = capture.elapsed_ms();
        record.segments = std::move(capture.segments);
        record.error.reset();
        record.channel_finished = {};
        record.spool_folder.clear();
        record.transcript_complete = true;
        ++record.capture_id;  // late events of the capture shown before land nowhere
        std::fprintf(stderr, "[capture] the record shows the finished capture of %s again\n", folder.c_str());
        emit_status(app, to_dto(record));
        return true;
      }
    }
    if (!manager.wait_while_capturing()) return false;
  }
}

void finish_one(AppHandle& app, CaptureManager& manager, const fs::path& data_dir, const fs::path& folder) {
  CaptureJournal journal(folder / kFolderJournalName);
  auto capture = journal.read();
  if (!capture) {
    std::fprintf(stderr, "[capture] %s cannot be finished: its journal is empty or unreadable; it stays\n", folder.c_str());
    return;
  }
  if (!capture->ended && !transcribe_rest(app, manager, data_dir, folder, journal, *capture)) return;
  std::fprintf(stderr, "[capture] the transcript of %s is complete\n", folder.c_str());
  if (show_complete(app, manager, folder, std::move(*capture))) discard_audio(data_dir, folder);
}

}  // namespace

void finish_cut_off_capture(AppHandle& app, CaptureManager& manager) {
  auto& passes = manager.finishing();
  {
    std::lock_guard lock(passes.mutex);
    if (std::exchange(passes.running, true)) {
      passes.again = true;
      return;
    }
  }
  const auto data_dir = app.app_data_dir();
  for (;;) {
    bool say_orphans = false;
    {
      std::lock_guard lock(passes.mutex);
      say_orphans = !std::exchange(passes.orphans_said, true);
    }
    if (data_dir)
      for (const auto& folder : folders_owed(*data_dir, manager, say_orphans)) finish_one(app, manager, *data_dir, folder);
    std::lock_guard lock(passes.mutex);
    if (!std::exchange(passes.again, false)) {
      passes.running = false;
      return;
    }
  }
}

void finish_cut_off_captures_later(AppHandle& app) {
  auto manager = app.capture_manager();
  if (!manager) return;
  // Nothing waits for it: every segment it finds is journaled as it comes, and what a quit cuts
  // off is found again at the next start.
  std::thread([handle = app.shared_from_this(), manager = std::move(manager)] { finish_cut_off_capture(*handle, *manager); })
      .detach();
}

}  // namespace app
