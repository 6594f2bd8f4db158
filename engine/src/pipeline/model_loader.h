// Gets a capture's models and hands them to the threads that wait for them: the voice detector to
// both segmenters, the transcription model to both transcribers, the speaker model to the labels.
// Run before the capture starts when the models are files, or beside it while it records when
// they may still have to be fetched: then a voice detector or transcription model that cannot be
// had is said and tried again every `retry_after` until the capture stops, and once more then.
// The speaker model never holds anything up: one that must be fetched comes last.
#pragma once

#include <chrono>
#include <memory>

#include "handover.h"
#include "meeting_capture/pipeline.h"
#include "transcriber_thread.h"

namespace meeting_capture::detail {

struct ModelLoaderState {
  CaptureParams::ModelFetch vad, transcription;
  // A speaker model on the disk labels from the first segment on; one still to be fetched, from
  // when it is there. Neither: no labels.
  std::filesystem::path speakers_on_disk;
  CaptureParams::ModelFetch fetch_speakers;
  Transcriber transcriber;
  decltype(CaptureParams::load_model) load_model;
  decltype(CaptureParams::create_provider) create_provider;
  decltype(CaptureParams::load_speaker_embedder) load_speaker_embedder;
  SpeakerClusterParams clusters;
  std::uint32_t max_joined_audio_ms;
  std::array<std::shared_ptr<Handover<std::unique_ptr<VoiceDetector>>>, 2> detectors;
  std::array<std::shared_ptr<Handover<TranscriberSetup>>, 2> setups;
  std::array<std::shared_ptr<Handover<std::unique_ptr<SpeakerLabeller>>>, 2> labels;
  std::shared_ptr<const StopSignal> stop;
  std::chrono::milliseconds retry_after;
};

// Once: the first failure of the voice detector or the transcription model (the speaker model
// never fails it). What was not handed over is given up.
Result<void> load_models_once(ModelLoaderState& state);
// Settles every handover not yet given: none will come.
void give_up_models(ModelLoaderState& state);
// Beside the capture, trying again as above.
void load_models_while_recording(ModelLoaderState state);

}  // namespace meeting_capture::detail
