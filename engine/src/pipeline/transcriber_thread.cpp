#include "transcriber_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <utility>

#include "meeting_capture/spool.h"
#include "transcript_filter.h"
#include "transcription/seam_stitch.h"
#include "transcription/segment_batch.h"

namespace meeting_capture::detail {
namespace {

// Before its model, the thread looks for it this often while it takes in what is cut.
constexpr auto kLookForTheModel = std::chrono::milliseconds(100);

// The segment's own audio within its window.
std::span<const float> own_audio(const WindowedSegment& segment) {
  const auto at = [&](std::uint64_t ms) {
    return std::min<std::size_t>(static_cast<std::size_t>(ms - std::min(ms, segment.audio_start_ms)) * 16, segment.audio.size());
  };
  const std::size_t begin = at(segment.start_ms);
  return std::span<const float>(segment.audio).subspan(begin, std::max(begin, at(segment.end_ms)) - begin);
}

void report_failure(Channel channel, const CaptureError& error) {
  std::fprintf(stderr, "[pipeline] transcription failed for %s segment: %s\n", std::string(log_name(channel)).c_str(),
               error.to_string().c_str());
}

// The words of one call go to the segments they were spoken in. A joined call that fails is
// made again one segment at a time, so that a failure costs only the segment that fails.
template <typename Emit>
void transcribe_batch(TranscriptionProvider& provider, const SegmentBatch& batch,
                      std::optional<std::string_view> language, Channel channel, const Emit& emit) {
  const auto transcribe = [&](const SegmentBatch& one_call) -> Result<void> {
    auto words = provider.transcribe(one_call.audio(), language);
    if (!words) return std::unexpected(words.error());
    auto texts = one_call.texts(*words);
    for (std::size_t i = 0; i < texts.size(); ++i) emit(one_call.segments()[i], std::move(texts[i]));
    return {};
  };
  const auto done = transcribe(batch);
  if (done) return;
  const auto& segments = batch.segments();
  if (segments.size() == 1) return report_failure(channel, done.error());
  std::fprintf(stderr, "[pipeline] joined transcription of %zu %s segments failed (%s); transcribing them one by one\n",
               segments.size(), std::string(log_name(channel)).c_str(), done.error().to_string().c_str());
  for (const auto& one : segments)
    if (const auto alone = transcribe(SegmentBatch(one)); !alone) report_failure(channel, alone.error());
}

// Tells the page when a channel falls more than kBehindMs behind, how far while it is (at most
// every kRepeat), and when it has caught up again (a quarter of it or less).
class BehindReport {
 public:
  static constexpr std::uint64_t kBehindMs = 20000;
  static constexpr auto kRepeat = std::chrono::seconds(5);

  BehindReport(Channel channel, const EventCallback& on_event) : channel_(channel), on_event_(on_event) {}

  void update(std::uint64_t waiting_ms) {
    const auto now = CaptureClock::now();
    if (!behind_ && waiting_ms > kBehindMs) {
      behind_ = true;
      std::fprintf(stderr, "[pipeline] %s: %llu s of audio wait for transcription; working through them in order\n",
                   std::string(log_name(channel_)).c_str(), static_cast<unsigned long long>(waiting_ms / 1000));
    } else if (behind_ && waiting_ms <= kBehindMs / 4) {
      behind_ = false;
    } else if (!behind_ || now < next_) {
      return;
    }
    next_ = now + kRepeat;
    on_event_(CaptureEvent{CaptureEvent::Behind{channel_, behind_, waiting_ms}});
  }

 private:
  Channel channel_;
  const EventCallback& on_event_;
  bool behind_ = false;
  CaptureClock::time_point next_{};
};

}  // namespace

void run_transcriber(TranscriberState state) {
  const std::optional<std::string_view> language =
      state.language ? std::optional<std::string_view>(*state.language) : std::nullopt;
  const EventCallback& on_event = *state.on_event;
  BehindReport behind(state.channel, on_event);
  std::optional<std::unique_ptr<SpeakerLabeller>> labeller;  // once labels are on
  SeamStitch seams;
  std::optional<TranscriberSetup> setup;  // once the model is there
  const auto emit = [&](const WindowedSegment& segment, std::string text) {
    text = seams.stitch(segment, std::move(text));
    if (state.hold_back_stock_phrases && setup->writes_stock_phrases ? !should_emit_transcript(text) : !has_words(text))
      return;
    if (!labeller) labeller = state.speakers->take();
    std::optional<std::string> speaker;
    if (labeller) speaker = *labeller ? (*labeller)->label(own_audio(segment)) : std::string("me");
    on_event(CaptureEvent{CaptureEvent::Transcript{
        TranscriptSegment{state.channel, segment.start_ms, segment.end_ms, std::move(text), std::move(speaker)}}});
  };

  // A window that waits in the spool is read back when its turn comes.
  std::optional<SpoolReader> spool;
  const auto read_back = [&](WindowedSegment& segment) -> Result<void> {
    if (segment.spooled_samples == 0 || !segment.audio.empty()) return {};
    if (!spool) {
      auto opened = SpoolReader::open(state.spool_file, state.spool_progress);
      if (!opened) return std::unexpected(opened.error());
      spool.emplace(std::move(*opened));
    }
    auto audio = spool->read(segment.audio_start_ms * 16, segment.spooled_samples);
    if (!audio) return std::unexpected(audio.error());
    if (audio->size() != segment.spooled_samples)
      return std::unexpected(CaptureError::audio_device(state.spool_file.string() + " ends before the segment's audio"));
    segment.audio = std::move(*audio);
    return {};
  };
  const auto finished_with = [&](const WindowedSegment& segment) {
    state.backlog->done((segment.spooled_samples ? segment.spooled_samples : segment.audio.size()) / 16);
  };
  // Nothing is transcribed before the model is there; what is cut meanwhile waits (beyond the
  // memory share, as its place in the spool), so that a model that is slow to come costs no memory.
  bool settled = false;  // the model is there, or none will come
  bool closed = false;   // the segmenter has sent everything
  bool heard_all_read = true;  // every window read back from the spool whole
  std::deque<WindowedSegment> waiting;  // received, not yet transcribed
  for (;;) {
    if (!settled)
      if (auto given = state.setup->poll()) setup = std::move(*given), settled = true;
    if (waiting.empty() || !settled) {
      if (closed) {
        if (settled) break;
        setup = state.setup->wait();  // the loader settles it at the stop at the latest
        settled = true;
        continue;
      }
      if (settled) behind.update(state.backlog->waiting_ms());
      std::optional<WindowedSegment> segment;
      const auto received = settled ? ((segment = state.segments.receive()) ? ReceiveStatus::Item : ReceiveStatus::Closed)
                                    : state.segments.receive_for(kLookForTheModel, segment);
      if (received == ReceiveStatus::Closed) closed = true;
      if (received != ReceiveStatus::Item) continue;
      waiting.push_back(std::move(*segment));
    }
    while (auto more = state.segments.try_receive()) waiting.push_back(std::move(*more));
    if (!settled) continue;
    if (!setup) {
      // No model will come: the audio stays in the spool for a later run to transcribe.
      for (const auto& segment : waiting) finished_with(segment);
      waiting.clear();
      continue;
    }
    behind.update(state.backlog->waiting_ms());
    if (auto read = read_back(waiting.front()); !read) {
      report_failure(state.channel, read.error());
      heard_all_read = false;  // its audio stays for a later run
      finished_with(waiting.front());
      waiting.pop_front();
      continue;
    }
    // With a model that gains by it, what else of this channel waits goes into the same call.
    SegmentBatch batch(std::move(waiting.front()));
    waiting.pop_front();
    while (setup->max_joined_samples > 0 && !waiting.empty() && read_back(waiting.front()) &&
           batch.add(waiting.front(), setup->max_joined_samples))
      waiting.pop_front();
    transcribe_batch(*setup->provider, batch, language, state.channel, emit);
    for (const auto& segment : batch.segments()) finished_with(segment);
  }
  behind.update(0);
  SpeakerLabelCost labels;
  if (labeller && *labeller) {
    labels = (*labeller)->cost();
    if (labels.segments > 0)
      std::fprintf(stderr, "[speakers] %s: %zu segments labelled in %.1f CPU-s (%.2f each)\n",
                   std::string(log_name(state.channel)).c_str(), labels.segments, labels.cpu_seconds,
                   labels.cpu_seconds / static_cast<double>(labels.segments));
  }
  // A window read back with damaged frames was heard in part: its audio stays too.
  if (spool && spool->unreadable_samples() > 0) heard_all_read = false;
  const bool complete = setup.has_value() && heard_all_read && state.heard_all->load();
  on_event(CaptureEvent{CaptureEvent::ChannelFinished{state.channel, complete, labels}});
}

}  // namespace meeting_capture::detail
