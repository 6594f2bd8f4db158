// Who speaks on "others": a speaker embedding per segment and online labels from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "meeting_capture/types.h"

namespace meeting_capture {

// Turns a stretch of one voice into a vector; the same voice gives vectors that point the same way.
class SpeakerEmbedder {
 public:
  virtual ~SpeakerEmbedder() = default;
  // Mono 16 kHz samples in; the embedding, before normalisation, out. Too short to hold one
  // 25 ms frame is an error.
  virtual Result<std::vector<float>> embed(std::span<const float> samples) = 0;
};

// The speaker network of an ONNX file (a ResNet as WeSpeaker exports it, folded or with its batch
// norms), run on ggml's CPU backend with `threads` threads. Errors name what the file holds that
// the loader does not know.
Result<std::unique_ptr<SpeakerEmbedder>> load_speaker_embedder(const std::filesystem::path& onnx_file,
                                                               std::int32_t threads);

// A capture's speaker network runs on one thread, the transcriber's own: beside two transcribers
// a second thread mostly waits at ggml's barriers (3.5 s of audio: 0.43 CPU-s on one thread,
// 0.47 to 0.77 on two, for at most a tenth less wall time).
inline constexpr std::int32_t kSpeakerThreads = 1;

struct SpeakerClusterParams {
  // At least this cosine similarity to a speaker's centroid makes a segment that speaker's.
  float same_speaker_similarity = 0.45f;
  // Shorter segments give noisy embeddings: they join the nearest known speaker, never start one
  // (the first segment of all still does) and never move a centroid.
  double trusted_seconds = 1.5;
  std::size_t max_speakers = 8;
};

// Online clustering of one channel's segments, as they come. A label, once given, stays.
class SpeakerClusters {
 public:
  explicit SpeakerClusters(SpeakerClusterParams params = {}) : params_(params) {}

  // The speaker (numbered from 1) of a segment of `seconds` with this embedding.
  std::size_t assign(std::span<const float> embedding, double seconds);

  std::size_t speakers() const { return centroids_.size(); }

 private:
  SpeakerClusterParams params_;
  std::vector<std::vector<float>> centroids_;  // sums of unit vectors
};

// "others-1", "others-2", …
std::string others_label(std::size_t speaker);

}  // namespace meeting_capture
