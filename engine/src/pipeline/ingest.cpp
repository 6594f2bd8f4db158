#include "ingest.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "spool/pcm16.h"

namespace meeting_capture::detail {
namespace {

using namespace std::chrono_literals;

constexpr auto kIngestWait = 200ms;
constexpr auto kLevelInterval = 100ms;
// Read back in the blocks a device delivers (10 ms): the segmenter then cuts as it did live.
constexpr std::uint64_t kReplayBlock = 160;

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

void hand_on(ChannelIngest& ingest, std::vector<WindowedSegment> segments) {
  for (auto& segment : segments) {
    ingest.backlog->sent(segment.audio.size() / 16);
    ingest.transcriber.send(std::move(segment));  // a gone transcriber drops what it is sent
  }
}

// The segmenter hears `samples` from `at`; at a line's first sample it starts a new line.
void hear(ChannelIngest& ingest, std::uint64_t at, std::span<const float> samples) {
  const auto line = std::find_if(ingest.lines.begin(), ingest.lines.end(), [&](const auto& l) { return l.start == at; });
  const bool opens_line = line != ingest.lines.end();
  const bool resumed = opens_line && line != ingest.lines.begin();
  hand_on(ingest, ingest.segmenter->push(at / 16, samples, resumed));
  ingest.segmented_until = at + samples.size();
}

// What the segmenter missed up to `until` that only the spool holds, read back line by line.
void replay_spool(ChannelIngest& ingest, std::uint64_t until) {
  for (const auto& line : ingest.lines) {
    std::uint64_t at = std::max(ingest.segmented_until, line.start);
    const std::uint64_t end = std::min(until, line.end);
    while (at < end) {
      if (!ingest.spool_reader) {
        auto reader = SpoolReader::open(ingest.spool_file, ingest.spool_progress);
        if (!reader) {
          std::fprintf(stderr, "[spool] %s: %s\n", std::string(log_name(ingest.channel)).c_str(),
                       reader.error().message.c_str());
          return;
        }
        ingest.spool_reader.emplace(std::move(*reader));
      }
      const auto count = static_cast<std::size_t>(std::min(kReplayBlock, end - at));
      const auto samples = ingest.spool_reader->read(at, count);
      if (!samples || samples->empty()) return;
      hear(ingest, at, *samples);
      at += samples->size();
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
  if (!ingest.spool_file.empty() && !ingest.lines.empty()) replay_spool(ingest, ingest.pending.empty() ? ingest.lines.back().end : ingest.pending.front().at);
  while (!ingest.pending.empty()) {
    hear(ingest, ingest.pending.front().at, ingest.pending.front().samples);
    ingest.pending.pop_front();
  }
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
  if (ingest.spool) ingest.spool->write(at, pcm);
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
    ingest.reset();  // closes the transcriber's queue
  }
  state.stop.reset();
  state.audio.reset();
}

}  // namespace meeting_capture::detail
