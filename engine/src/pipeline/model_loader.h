// Gets a capture's models and hands them to the threads that wait for them: the voice detector to
// both segmenters, the transcription model to both transcribers, the speaker model to the labels.
// Run before the capture starts when the models are files, or beside it while it records when
// they may still have to be fetched: then a voice detector or transcription model that cannot be
// had is said and tried again every `retry_after` until the capture stops, and once more then.
// The speaker model never holds anything up: one that must be fetched comes last.
#pragma once

#include <chrono>
#include <array>
#include <memory>
#include <mutex>

#include "handover.h"
#include "meeting_capture/pipeline.h"
#include "transcriber_thread.h"

namespace meeting_capture::detail {

enum class CaptureModel { Detector, Transcription };

// A capture's stop gives up the models still being fetched (or tried again), so that neither its
// ingest nor its transcribers wait for a download: the audio they did not hear is in the spool and
// is finished later. A model whose file is there and being loaded, or not yet asked for, is
// waited for; without a voice detector the transcription model is given up with it.
class FetchesAtStop {
 public:
  FetchesAtStop(std::array<std::shared_ptr<Handover<std::unique_ptr<VoiceDetector>>>, 2> detectors,
                std::array<std::shared_ptr<Handover<TranscriberSetup>>, 2> setups)
      : detectors_(std::move(detectors)), setups_(std::move(setups)) {}
  // The loader, before it asks for the model's file and once it has it: whether the model is
  // still wanted.
  bool begin_fetch(CaptureModel model) { return enter(model, Phase::Fetching); }
  bool begin_loading(CaptureModel model) { return enter(model, Phase::Loading); }
  void stop();

 private:
  enum class Phase { NotAsked, Fetching, Loading };
  bool enter(CaptureModel model, Phase phase);

  std::mutex mutex_;
  std::array<Phase, 2> phase_{};  // indexed by CaptureModel
  std::array<bool, 2> given_up_{};
  std::array<std::shared_ptr<Handover<std::unique_ptr<VoiceDetector>>>, 2> detectors_;
  std::array<std::shared_ptr<Handover<TranscriberSetup>>, 2> setups_;
};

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
  std::shared_ptr<FetchesAtStop> at_stop;  // null: the stop waits for the models (nothing spools)
};

// Once: the first failure of the voice detector or the transcription model (the speaker model
// never fails it). What was not handed over is given up.
Result<void> load_models_once(ModelLoaderState& state);
// Settles every handover not yet given: none will come.
void give_up_models(ModelLoaderState& state);
// Beside the capture, trying again as above.
void load_models_while_recording(ModelLoaderState state);

}  // namespace meeting_capture::detail
