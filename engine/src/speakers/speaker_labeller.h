// The labels of one channel's segments, in the order they come: each segment's own audio is
// embedded and clustered online.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "meeting_capture/speakers.h"
#include "meeting_capture/types.h"

namespace meeting_capture::detail {

class SpeakerLabeller {
 public:
  SpeakerLabeller(std::unique_ptr<SpeakerEmbedder> embedder, SpeakerClusterParams params)
      : embedder_(std::move(embedder)), clusters_(params) {}

  // "others-N" for a segment's own samples. A segment too short to embed, or whose embedding
  // fails, keeps the speaker of the segment before it.
  std::string label(std::span<const float> samples);

  // The CPU time of every label's embedding and clustering: the network runs on the calling
  // thread alone (see kSpeakerThreads), so that thread's clock holds all of it.
  const SpeakerLabelCost& cost() const { return cost_; }

 private:
  std::unique_ptr<SpeakerEmbedder> embedder_;
  SpeakerClusters clusters_;
  std::size_t last_ = 1;
  SpeakerLabelCost cost_;
};

}  // namespace meeting_capture::detail
