/*
 * Obtains the models and passes them to the capture's threads through one Handover slot per
 * channel and kind. It runs either once, where the first error ends the loading, or on a thread of
 * its own that retries while recording goes on. Both ways end in give_up_models, so no thread
 * waits for ever on an unsettled slot. FetchesAtStop lets a stop withdraw a model that is still
 * being fetched.
 */
#include "model_loader.h"

#include <cstdio>
#include <string>

#include "compute_backends.h"

namespace meeting_capture::detail {
namespace {

// Whether the model is still wanted as it is asked for and as it is loaded: not once the stop has
// given it up.
bool fetch_wanted(ModelLoaderState& state, CaptureModel model) {
  return !state.at_stop || state.at_stop->begin_fetch(model);
}
bool load_wanted(ModelLoaderState& state, CaptureModel model) {
  return !state.at_stop || state.at_stop->begin_loading(model);
}

// An unwanted model returns success, not an error, so that keep_trying ends instead of retrying.
Result<void> load_detectors(ModelLoaderState& state) {
  if (!fetch_wanted(state, CaptureModel::Detector)) return {};
  auto file = state.vad();
  if (!file) return std::unexpected(file.error());
  // Asked again because the fetch may have been long: a stop during it has already given the slots
  // up.
  if (!load_wanted(state, CaptureModel::Detector)) return {};
  std::unique_ptr<VoiceDetector> detectors[2];
  for (auto& detector : detectors) {
    auto loaded = SileroDetector::load(*file);
    if (!loaded) return std::unexpected(loaded.error());
    detector = std::move(*loaded);
  }
  // Handed over only once both have loaded, so a failure on the second leaves both slots untouched
  // for the next try.
  for (std::size_t i = 0; i < 2; ++i) state.detectors[i]->give(std::move(detectors[i]));
  return {};
}

Result<void> load_transcribers(ModelLoaderState& state) {
  if (!fetch_wanted(state, CaptureModel::Transcription)) return {};
  auto file = state.transcription();
  if (!file) return std::unexpected(file.error());
  if (!load_wanted(state, CaptureModel::Transcription)) return {};
  auto model = state.load_model(*file, state.transcriber);
  if (!model) return std::unexpected(model.error());
  std::fprintf(stderr, "[%s] transcribing on %s\n", std::string((*model)->name()).c_str(), transcribing_device().c_str());
  // 16 samples per ms: 1000 ms gives 16000. Zero for a model that does not join waiting segments.
  const std::size_t joined = (*model)->joins_waiting_segments() ? std::size_t{state.max_joined_audio_ms} * 16 : 0;
  TranscriberSetup setups[2];
  for (const Channel channel : {Channel::Me, Channel::Others}) {
    auto provider = state.create_provider(**model, channel);
    if (!provider) return std::unexpected(provider.error());
    setups[static_cast<std::size_t>(channel)] = TranscriberSetup{std::move(*provider), joined, (*model)->writes_stock_phrases()};
  }
  for (std::size_t i = 0; i < 2; ++i) state.setups[i]->give(std::move(setups[i]));
  return {};
}

// Labels are an addition: a speaker model that cannot be had never stops a capture.
void load_labels(ModelLoaderState& state, const CaptureParams::ModelFetch& fetch) {
  auto file = fetch();
  if (!file) {
    std::fprintf(stderr, "[speakers] %s; transcribing without speaker labels\n", file.error().to_string().c_str());
    return;
  }
  auto embedder = state.load_speaker_embedder(*file);
  if (!embedder) {
    std::fprintf(stderr, "[speakers] %s; transcribing without speaker labels\n", embedder.error().to_string().c_str());
    return;
  }
  // A null labeller is still a given value: this channel's slot settles at once, without labels.
  // The early returns above settle nothing and leave that to give_up_models.
  state.labels[static_cast<std::size_t>(Channel::Me)]->give(nullptr);
  state.labels[static_cast<std::size_t>(Channel::Others)]->give(
      std::make_unique<SpeakerLabeller>(std::move(*embedder), state.clusters));
}

// Tries `step` until it works; after the capture's stop, once more only.
bool keep_trying(ModelLoaderState& state, const char* what, Result<void> (*step)(ModelLoaderState&)) {
  for (;;) {
    // Read before the step, so a stop that arrives during a failing attempt still gets one more:
    // that attempt saw false, the sleep returns at once, and the next one sees true and is the
    // last.
    const bool stopped = state.stop->stopped();
    auto done = step(state);
    if (done) return true;
    std::fprintf(stderr, "[pipeline] the %s is not there: %s; %s\n", what, done.error().to_string().c_str(),
                 stopped ? "the recorded audio waits in the spool" : "the capture records on and tries again");
    if (stopped) return false;
    state.stop->sleep_for(state.retry_after);
  }
}

CaptureParams::ModelFetch on_disk(const std::filesystem::path& file) {
  return [file]() -> Result<std::filesystem::path> { return file; };
}

}  // namespace

// Check and phase change share the mutex with stop(): either the stop sees the new phase, or this
// call sees that the model was given up.
bool FetchesAtStop::enter(CaptureModel model, Phase phase) {
  std::lock_guard lock(mutex_);
  const auto i = static_cast<std::size_t>(model);
  if (given_up_[i]) return false;
  phase_[i] = phase;
  return true;
}

void FetchesAtStop::stop() {
  std::lock_guard lock(mutex_);
  const auto fetching = [&](CaptureModel model) { return phase_[static_cast<std::size_t>(model)] == Phase::Fetching; };
  const bool detectors = fetching(CaptureModel::Detector);
  if (detectors) {
    for (auto& detector : detectors_) detector->give_up();
    given_up_[static_cast<std::size_t>(CaptureModel::Detector)] = true;
  }
  // Giving up the detector gives up transcription as well, whatever its phase, since without a
  // detector no segments are cut. A failed fetch stays in the Fetching phase between retries, so a
  // stop during that sleep counts too.
  if (detectors || fetching(CaptureModel::Transcription)) {
    for (auto& setup : setups_) setup->give_up();
    given_up_[static_cast<std::size_t>(CaptureModel::Transcription)] = true;
  }
}

// Safe to call after a successful load: give_up only marks a slot settled and leaves a value
// already given in place.
void give_up_models(ModelLoaderState& state) {
  for (std::size_t i = 0; i < 2; ++i) {
    state.detectors[i]->give_up();
    state.setups[i]->give_up();
    state.labels[i]->give_up();
  }
}

Result<void> load_models_once(ModelLoaderState& state) {
  auto done = load_detectors(state);
  if (done) done = load_transcribers(state);
  if (done && !state.speakers_on_disk.empty()) load_labels(state, on_disk(state.speakers_on_disk));
  give_up_models(state);  // settles what was not handed over
  return done;
}

void load_models_while_recording(ModelLoaderState state) {
  if (keep_trying(state, "voice detector", &load_detectors)) {
    // A speaker model on disk needs no download and is loaded before the transcription model; one
    // to be fetched comes after it, so that its download does not delay transcription.
    if (!state.speakers_on_disk.empty()) load_labels(state, on_disk(state.speakers_on_disk));
    if (keep_trying(state, "transcription model", &load_transcribers) && state.speakers_on_disk.empty() &&
        state.fetch_speakers)
      load_labels(state, state.fetch_speakers);
  }
  give_up_models(state);
}

}  // namespace meeting_capture::detail
