// The ingest thread: takes both channels' chunks, cancels the loudspeakers' echo from the
// microphone, and hands each channel's audio to its level meter, its spool and its segmenter.
//
// Recording never waits for a model: until the voice detector is there, a channel's audio goes to
// the spool alone (and stays in memory only where the spool cannot hold it); once it is there, the
// segmenter reads what it missed back from the spool, in order, and goes on with the live audio.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "echo/echo_canceller.h"
#include "handover.h"
#include "meeting_capture/pipeline.h"
#include "meeting_capture/spool.h"
#include "spool/spool_writer.h"
#include "transcription/context_windows.h"
#include "transcription/transcription_backlog.h"

namespace meeting_capture::detail {

struct ChannelIngest {
  ChannelIngest(Channel channel, ContextParams context, Sender<WindowedSegment> transcriber,
                std::shared_ptr<TranscriptionBacklog> backlog, std::uint64_t waiting_in_memory_ms)
      : channel(channel),
        context(context),
        transcriber(std::move(transcriber)),
        backlog(std::move(backlog)),
        waiting_in_memory_ms(waiting_in_memory_ms) {}

  Channel channel;
  ContextParams context;
  Sender<WindowedSegment> transcriber;
  std::shared_ptr<TranscriptionBacklog> backlog;
  // Beyond this much audio waiting for the transcriber, windows leave as their place in the spool.
  std::uint64_t waiting_in_memory_ms;
  std::deque<WindowedSegment> outgoing;  // cut, waiting for their audio to reach the disk
  bool said_spooled = false;
  // The channel's spool file: written here as it comes (with its writer), or an earlier capture's,
  // whole on the disk, to be heard again (without). Empty: no spool.
  std::unique_ptr<SpoolWriter> spool;
  std::filesystem::path spool_file;
  std::shared_ptr<const SpoolProgress> spool_progress;  // null when the file is whole
  std::shared_ptr<Handover<std::unique_ptr<VoiceDetector>>> detector =
      std::make_shared<Handover<std::unique_ptr<VoiceDetector>>>();
  std::optional<WindowedSegmenter> segmenter;  // once the detector is there
  CaptureClock::time_point level_due = CaptureClock::now();

  // The channel's time lines, in samples: each starts where a chunk broke off from the one before
  // (or where its spool's lines file says, heard again).
  std::vector<SpoolLine> lines;
  std::uint64_t segmented_until = 0;  // the segmenter has heard the audio before this sample
  bool resume = false;                // the audio before that could not be read: a break
  // Chunks the segmenter has not heard that the spool does not hold yet (or cannot).
  struct Pending {
    std::uint64_t at;
    std::vector<float> samples;
  };
  std::deque<Pending> pending;
  std::optional<SpoolReader> spool_reader;  // the missed audio, read back
  // Cleared, before the transcriber's queue closes, when the channel ended with audio its
  // segmenter never heard (its detector never came, its spool could not be read back): the
  // transcript is not complete.
  std::shared_ptr<std::atomic<bool>> heard_all = std::make_shared<std::atomic<bool>>(true);
};

struct IngestState {
  Receiver<AudioChunk> audio;
  std::shared_ptr<StopSignal> stop;
  std::array<std::unique_ptr<ChannelIngest>, 2> channels;  // indexed by Channel
  std::shared_ptr<const EventCallback> on_event;
  std::unique_ptr<EchoCanceller> echo_canceller;  // null when turned off
};

void run_ingest(IngestState state);

}  // namespace meeting_capture::detail
