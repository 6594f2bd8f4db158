#include "ingest.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "spool/pcm16.h"

namespace meeting_capture::detail {
namespace {

using namespace std::chrono_literals;

constexpr auto kIngestWait = 200ms;
constexpr auto kLevelInterval = 100ms;
// Read back a second at a time: the segmenter cuts the same whatever the blocks.
constexpr std::uint64_t kReplayBlock = 16000;

// Where a chunk's samples lie on its channel's time line, in whole ms at the start of a line. A
// line never starts before the end of the one ahead of it, so that every sample has one place in
// the spool and a window's first sample lies at its audio_start_ms there.
std::uint64_t place(const ChannelIngest& ingest, const AudioChunk& chunk) {
  if (!ingest.lines.empty() && !chunk.resumed) return ingest.lines.back().end;
  const std::uint64_t after_ms = ingest.lines.empty() ? 0 : (ingest.lines.back().end + 15) / 16;
  return std::max(after_ms, chunk.timestamp_ms) * 16;
}

// The samples of the channel's spool file that are on the disk and can be read back.
std::uint64_t samples_on_disk(const ChannelIngest& ingest) {
  if (ingest.spool_file.empty()) return 0;
  return ingest.spool_progress ? ingest.spool_progress->samples_on_disk() : UINT64_MAX;
}

// Windows go to the transcriber in order. Beyond what may wait in memory, a window leaves as its
// place in the spool (read back when its turn comes); one whose audio is not on the disk yet waits
// here until it is (a frame at most), or until the channel ends. So memory stays flat however far
// behind the transcriber is, live, read back or heard again.
void send_waiting(ChannelIngest& ingest, bool ending = false) {
  const bool spool_holds_all = ingest.spool && !ingest.spool->failed();
  while (!ingest.outgoing.empty()) {
    auto& segment = ingest.outgoing.front();
    const std::uint64_t audio_ms = segment.audio.size() / 16;
    const bool beyond_share =
        !ingest.spool_file.empty() && ingest.backlog->waiting_ms() + audio_ms > ingest.waiting_in_memory_ms;
    if (beyond_share) {
      const bool on_disk = segment.audio_start_ms * 16 + segment.audio.size() <= samples_on_disk(ingest);
      if (!on_disk && spool_holds_all && !ending) return;
      if (on_disk) {
        if (!std::exchange(ingest.said_spooled, true))
          std::fprintf(stderr, "[pipeline] %s: %llu s of audio wait for transcription in memory; what follows waits in the spool\n",
                       std::string(log_name(ingest.channel)).c_str(),
                       static_cast<unsigned long long>(ingest.backlog->waiting_ms() / 1000));
        segment.spooled_samples = segment.audio.size();
        std::vector<float>().swap(segment.audio);
      }
    }
    ingest.backlog->sent(audio_ms);
    ingest.transcriber.send(std::move(segment));  // a gone transcriber drops what it is sent
    ingest.outgoing.pop_front();
  }
}

void hand_on(ChannelIngest& ingest, std::vector<WindowedSegment> segments) {
  std::ranges::move(segments, std::back_inserter(ingest.outgoing));
  send_waiting(ingest);
}

void say(const ChannelIngest& ingest, const std::string& what) {
  std::fprintf(stderr, "[spool] %s: %s\n", std::string(log_name(ingest.channel)).c_str(), what.c_str());
}

// Up to `count` samples of the time line from `at` that only the spool holds; none where it ends.
std::vector<float> read_back(ChannelIngest& ingest, std::uint64_t at, std::uint64_t count) {
  if (!ingest.spool_reader) {
    auto reader = SpoolReader::open(ingest.spool_file, ingest.spool_progress);
    if (!reader) {
      say(ingest, reader.error().message);
      ingest.spool_file.clear();  // said once; what it holds is not heard
      ingest.heard_all->store(false);
      return {};
    }
    ingest.spool_reader.emplace(std::move(*reader));
  }
  auto samples = ingest.spool_reader->read(at, static_cast<std::size_t>(std::min(count, kReplayBlock)));
  if (!samples) {
    say(ingest, samples.error().message);
    ingest.heard_all->store(false);
    return {};
  }
  return std::move(*samples);
}

// The segmenter hears every line's audio it has not heard, in order, from memory where it still
// is and from the spool where only the spool holds it: one way, wherever the audio waits.
void hear_what_waits(ChannelIngest& ingest) {
  for (auto& line : ingest.lines) {
    for (std::uint64_t at = std::max(ingest.segmented_until, line.start); at < line.end; at = ingest.segmented_until) {
      while (!ingest.pending.empty() && ingest.pending.front().at + ingest.pending.front().samples.size() <= at)
        ingest.pending.pop_front();
      const std::uint64_t memory_from = ingest.pending.empty() ? line.end : std::min(line.end, ingest.pending.front().at);
      std::vector<float> samples;
      if (memory_from <= at) {
        samples = std::move(ingest.pending.front().samples);
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at - ingest.pending.front().at));
        ingest.pending.pop_front();
      } else if (!ingest.spool_file.empty()) {
        samples = read_back(ingest, at, memory_from - at);
      }
      if (samples.empty()) {
        if (memory_from == UINT64_MAX) {
          line.end = at;  // a replay's last line ends with its file
          break;
        }
        // What cannot be read is a break: the segmenter goes on after it at the right time.
        say(ingest, "the audio from " + std::to_string(at / 16) + " ms to " + std::to_string(memory_from / 16) +
                        " ms cannot be read back; the segmenter goes on after it");
        ingest.heard_all->store(false);
        ingest.segmented_until = (memory_from + 15) / 16 * 16;  // a line starts at a whole ms
        ingest.resume = true;
        continue;
      }
      const bool resumed = std::exchange(ingest.resume, false) || (at == line.start && &line != &ingest.lines.front());
      hand_on(ingest, ingest.segmenter->push(at / 16, samples, resumed));
      ingest.segmented_until = at + samples.size();
    }
  }
}

// Hands the segmenter everything it has not heard, once it is there; at the channel's end,
// `wait` waits for a detector still on its way (the loader gives up once it cannot be had).
void catch_up(ChannelIngest& ingest, bool wait = false) {
  if (!ingest.segmenter) {
    auto detector = wait ? ingest.detector->wait() : ingest.detector->take();
    if (!detector) {
      // Waiting: what the spool holds on the disk need not stay in memory.
      const std::uint64_t on_disk = samples_on_disk(ingest);
      while (!ingest.pending.empty() && ingest.pending.front().at + ingest.pending.front().samples.size() <= on_disk)
        ingest.pending.pop_front();
      return;
    }
    ingest.segmenter.emplace(std::move(*detector), ingest.context);
  }
  hear_what_waits(ingest);
  send_waiting(ingest);
}

// A chunk as the page, the spool and the segmenter take it: quantised once, so that the spool
// gives back exactly what the segmenter heard.
void take(ChannelIngest& ingest, const AudioChunk& chunk, const EventCallback& on_event) {
  const auto pcm = quantise(chunk.samples);
  auto samples = to_float(pcm);
  if (const auto now = CaptureClock::now(); now >= ingest.level_due) {
    ingest.level_due = now + kLevelInterval;
    on_event(CaptureEvent{CaptureEvent::Level{ingest.channel, rms(samples)}});
  }
  const std::uint64_t at = place(ingest, chunk);
  if (ingest.lines.empty() || chunk.resumed) ingest.lines.push_back({at, at});
  ingest.lines.back().end = at + samples.size();
  if (ingest.spool) ingest.spool->write(at, pcm, ingest.lines.size() > 1 && ingest.lines.back().start == at);
  ingest.pending.push_back({at, std::move(samples)});
  catch_up(ingest);
}

}  // namespace

void run_ingest(IngestState state) {
  const auto take_all = [&](const std::vector<AudioChunk>& chunks) {
    for (const auto& chunk : chunks) take(*state.channels[static_cast<std::size_t>(chunk.channel)], chunk, *state.on_event);
  };
  for (;;) {
    std::optional<AudioChunk> chunk;
    const ReceiveStatus status = state.audio.receive_for(kIngestWait, chunk);
    if (status == ReceiveStatus::Closed) break;
    const auto now = CaptureClock::now();
    if (status == ReceiveStatus::TimedOut) {
      if (state.echo_canceller) take_all(state.echo_canceller->release(now));
      for (auto& ingest : state.channels) catch_up(*ingest);
      // Looked at only when no chunk came: while audio flows, the loop runs on.
      if (state.stop->stopped()) break;
      continue;
    }
    if (!state.echo_canceller) {
      take_all({std::move(*chunk)});
    } else if (chunk->channel == Channel::Me) {
      take_all(state.echo_canceller->process_near(std::move(*chunk), now));
    } else {
      state.echo_canceller->add_reference(*chunk, now);
      take_all(state.echo_canceller->release(now));
      take_all({std::move(*chunk)});
    }
  }

  if (state.echo_canceller) take_all(state.echo_canceller->flush());
  for (auto& ingest : state.channels) {
    if (ingest->spool) ingest->spool->finish();
    catch_up(*ingest, true);
    if (ingest->segmenter) hand_on(*ingest, ingest->segmenter->flush());
    else if (!ingest->lines.empty()) ingest->heard_all->store(false);
    send_waiting(*ingest, true);
    // Damaged frames were heard as silence: what they held is not transcribed.
    if (ingest->spool_reader && ingest->spool_reader->unreadable_samples() > 0) ingest->heard_all->store(false);
    ingest.reset();  // closes the transcriber's queue
  }
  state.stop.reset();
  state.audio.reset();
}

}  // namespace meeting_capture::detail
