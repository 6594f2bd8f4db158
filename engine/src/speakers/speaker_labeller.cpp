#include "speakers/speaker_labeller.h"

#include <time.h>

#include <cstdio>

namespace meeting_capture::detail {
namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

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
