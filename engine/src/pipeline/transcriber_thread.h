// A channel's transcriber thread: waits for its model, then transcribes the windows its segmenter
// sends, in order, each with the words spoken in it. A window sent as its place in the spool
// (beyond what may wait in memory) is read back when its turn comes: nothing is given up, and
// every window's audio is the same either way. Tells the page while it is far behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "handover.h"
#include "meeting_capture/pipeline.h"
#include "speakers/speaker_labeller.h"
#include "spool/spool_progress.h"
#include "transcription/context_windows.h"
#include "transcription/transcription_backlog.h"

namespace meeting_capture::detail {

struct TranscriberSetup {
  std::unique_ptr<TranscriptionProvider> provider;
  std::size_t max_joined_samples = 0;  // 0: each segment alone
  bool writes_stock_phrases = true;
};

struct TranscriberState {
  Channel channel;
  Receiver<WindowedSegment> segments;
  std::shared_ptr<TranscriptionBacklog> backlog;
  std::shared_ptr<Handover<TranscriberSetup>> setup;
  // Given once the speaker model is there: the labeller of "others"; null for "me", always "me".
  std::shared_ptr<Handover<std::unique_ptr<SpeakerLabeller>>> speakers;
  std::optional<std::string> language;
  bool hold_back_stock_phrases = true;
  std::shared_ptr<const EventCallback> on_event;
  std::filesystem::path spool_file;  // empty without a spool
  std::shared_ptr<const SpoolProgress> spool_progress;  // null when the file is whole
  std::shared_ptr<const std::atomic<bool>> heard_all;  // from the ingest, read once the queue closed
};

void run_transcriber(TranscriberState state);

}  // namespace meeting_capture::detail
