/*
 * Embeds and clusters each segment, taking its seconds as samples over 16000; until one succeeds,
 * a failure is labelled others-1.
 */
#include "speakers/speaker_labeller.h"

#include <cstdio>

namespace meeting_capture::detail {

std::string SpeakerLabeller::label(std::span<const float> samples) {
  if (auto embedding = embedder_->embed(samples)) {
    last_ = clusters_.assign(*embedding, static_cast<double>(samples.size()) / 16000.0);
  } else {
    std::fprintf(stderr, "[speakers] %s\n", embedding.error().to_string().c_str());
  }
  return others_label(last_);
}

}  // namespace meeting_capture::detail
