#include "context_windows.h"

#include <algorithm>

namespace meeting_capture::detail {
namespace {
constexpr std::size_t kSamplesPerMs = 16;
}

WindowedSegmenter::WindowedSegmenter(std::unique_ptr<VoiceDetector> detector, ContextParams params)
    : accumulator_(std::move(detector)),
      params_(params),
      after_samples_(std::size_t{std::max<std::uint32_t>(params.after_ms, kMinAfterMs)} * kSamplesPerMs) {}

std::vector<WindowedSegment> WindowedSegmenter::push(std::uint64_t timestamp_ms, std::span<const float> samples,
                                                     bool resumed) {
  std::vector<WindowedSegment> out;
  if (resumed) {
    hear_rest(out);
    if (auto segment = accumulator_.interrupt(timestamp_ms)) take(*segment, out);
    end_line(out);
  }
  if (!line_open_) {
    // The segmenter's times count samples from the line's first chunk; so do ours.
    line_start_ms_ = timestamp_ms;
    line_open_ = true;
  }
  if (!piece_.empty()) {
    const std::size_t n = std::min(kPieceSamples - piece_.size(), samples.size());
    piece_.insert(piece_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    samples = samples.subspan(n);
    if (piece_.size() < kPieceSamples) return out;
    hear(piece_, out);
    piece_.clear();
  }
  for (; samples.size() >= kPieceSamples; samples = samples.subspan(kPieceSamples)) hear(samples.first(kPieceSamples), out);
  piece_.assign(samples.begin(), samples.end());
  return out;
}

void WindowedSegmenter::hear(std::span<const float> piece, std::vector<WindowedSegment>& out) {
  const std::uint64_t piece_ms = line_start_ms_ + line_samples_ / kSamplesPerMs;
  tape_.insert(tape_.end(), piece.begin(), piece.end());
  line_samples_ += piece.size();
  if (auto segment = accumulator_.push(piece_ms, piece)) take(*segment, out);
  if (waiting_ && line_samples_ - waiting_->end_sample >= after_samples_) {
    // Only once the segmenter has decided whether the utterance goes on: speech heard since the
    // cut, or the audio a later segment could start with already past the cut.
    const auto successor_start = accumulator_.next_segment_start_ms();
    if (successor_start || accumulator_.earliest_next_start_ms() > waiting_->end_ms)
      hand_on_waiting(successor_start, waiting_->end_sample + after_samples_, out);
  }
  trim();
}

void WindowedSegmenter::hear_rest(std::vector<WindowedSegment>& out) {
  if (piece_.empty()) return;
  hear(piece_, out);
  piece_.clear();
}

std::vector<WindowedSegment> WindowedSegmenter::flush() {
  std::vector<WindowedSegment> out;
  hear_rest(out);
  if (auto segment = accumulator_.flush()) take(*segment, out);
  end_line(out);
  return out;
}

void WindowedSegmenter::take(const Segment& segment, std::vector<WindowedSegment>& out) {
  const std::size_t end_sample = sample_at(segment.start_ms) + segment.samples.size();
  if (waiting_) {
    // Its successor is known: the context after it ends where this segment's utterance does.
    const std::size_t utterance_end = segment.ended_by == SegmentEnd::Limit ? line_samples_ : end_sample;
    hand_on_waiting(segment.start_ms, std::min(waiting_->end_sample + after_samples_, utterance_end), out);
  }
  const bool continues = utterance_ && segment.start_ms <= utterance_->end_ms;
  const std::uint64_t utterance_start = continues ? utterance_->start_ms : segment.start_ms;
  const std::uint64_t before = std::min<std::uint64_t>(params_.before_ms, segment.start_ms);
  const std::uint64_t window_start = std::max(utterance_start, segment.start_ms - before);
  // After a pause the window begins in that pause: its first words are its own even where a model
  // times them from the window's first sample (Whisper does), else nobody says them. A word the
  // segment before said there too, the tail of its last, is taken out when the texts are joined.
  const std::uint64_t own_start = continues ? std::max(segment.start_ms, owned_until_ms_) : segment.start_ms;
  if (segment.ended_by == SegmentEnd::Limit) {
    utterance_ = Utterance{utterance_start, segment.end_ms};
    waiting_ = Waiting{segment.start_ms, segment.end_ms, end_sample, window_start, own_start};
    return;
  }
  // A pause or the end of the input ends the utterance: nothing after it belongs to its window.
  utterance_.reset();
  out.push_back(window(segment.start_ms, segment.end_ms, window_start, end_sample, own_start, UINT64_MAX));
  owned_until_ms_ = segment.end_ms;
}

void WindowedSegmenter::hand_on_waiting(std::optional<std::uint64_t> successor_start_ms, std::size_t context_end,
                                        std::vector<WindowedSegment>& out) {
  const Waiting w = *waiting_;
  waiting_.reset();
  std::uint64_t own_end = UINT64_MAX;
  if (successor_start_ms) {
    // Overlapping: the middle of the overlap; after a gap: up to the successor.
    own_end = *successor_start_ms < w.end_ms ? (*successor_start_ms + w.end_ms) / 2 : *successor_start_ms;
  }
  out.push_back(window(w.start_ms, w.end_ms, w.window_start_ms, context_end, w.own_start_ms, own_end));
  owned_until_ms_ = own_end != UINT64_MAX ? own_end : line_start_ms_ + context_end / kSamplesPerMs;
  // Nothing follows: the utterance has ended, and its audio need not be kept.
  if (!successor_start_ms) utterance_.reset();
}

void WindowedSegmenter::end_line(std::vector<WindowedSegment>& out) {
  if (waiting_) hand_on_waiting(std::nullopt, line_samples_, out);
  if (line_open_) ++line_;
  line_open_ = false;
  tape_.clear();
  tape_first_ = 0;
  line_samples_ = 0;
  utterance_.reset();
  owned_until_ms_ = 0;
}

WindowedSegment WindowedSegmenter::window(std::uint64_t start_ms, std::uint64_t end_ms, std::uint64_t from_ms,
                                          std::size_t to_sample, std::uint64_t own_start_ms,
                                          std::uint64_t own_end_ms) {
  const std::size_t from = sample_at(from_ms) - tape_first_;
  const std::size_t to = to_sample - tape_first_;
  return WindowedSegment{start_ms,
                         end_ms,
                         std::vector<float>(tape_.begin() + static_cast<std::ptrdiff_t>(from),
                                            tape_.begin() + static_cast<std::ptrdiff_t>(to)),
                         from_ms,
                         own_start_ms,
                         own_end_ms,
                         line_};
}

void WindowedSegmenter::trim() {
  // Needed later: the segmenter's buffer (every later segment starts there or after), the waiting
  // segment's window and the open utterance's last `before_ms` ahead of its next segment.
  std::size_t keep = line_samples_ - accumulator_.buffered_samples();
  if (waiting_) keep = std::min(keep, sample_at(waiting_->window_start_ms));
  if (utterance_) {
    const std::uint64_t overlap_ms = SegmentAccumulator::kOverlapSamples / kSamplesPerMs;
    const std::uint64_t next_start = utterance_->end_ms - std::min(overlap_ms, utterance_->end_ms);
    const std::uint64_t before = std::min<std::uint64_t>(params_.before_ms, next_start);
    keep = std::min(keep, sample_at(std::max(utterance_->start_ms, next_start - before)));
  }
  // Erased in large steps: a few copies per minute of audio, not one per chunk.
  if (keep > tape_first_ && keep - tape_first_ >= tape_.size() / 2) {
    tape_.erase(tape_.begin(), tape_.begin() + static_cast<std::ptrdiff_t>(keep - tape_first_));
    tape_first_ = keep;
  }
}

}  // namespace meeting_capture::detail
