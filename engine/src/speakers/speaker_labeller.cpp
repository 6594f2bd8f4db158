/*
 * Turns a segment's samples into an embedding, assigns it to a cluster weighted by its seconds of
 * audio, and returns that cluster's label, or the previous one when embedding fails.
 */
#include "speakers/speaker_labeller.h"

#include <cstdio>

#include "thread_cpu_clock.h"

namespace meeting_capture::detail {

std::string SpeakerLabeller::label(std::span<const float> samples) {
  const double cpu0 = thread_cpu_seconds();
  if (auto embedding = embedder_->embed(samples)) {
    last_ = clusters_.assign(*embedding, static_cast<double>(samples.size()) / 16000.0);
  } else {
    std::fprintf(stderr, "[speakers] %s\n", embedding.error().to_string().c_str());
  }
  ++cost_.segments;
  cost_.cpu_seconds += thread_cpu_seconds() - cpu0;
  return others_label(last_);
}

}  // namespace meeting_capture::detail
