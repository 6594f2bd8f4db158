// whisper.cpp called directly, with the parameters the provider uses: the baseline that the
// benchmarks compare the engine's own path against.
#pragma once

#include <ggml-backend.h>
#include <whisper.h>

inline whisper_context_params direct_context_params() {
  // A portable build has its CPU backend as a loadable module, which the engine loads before its
  // first model: so must the baseline.
  if (ggml_backend_dev_count() == 0) ggml_backend_load_all();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = false;
  return params;
}

inline whisper_full_params direct_whisper_params() {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = "de";
  params.print_special = params.print_progress = params.print_realtime = params.print_timestamps = false;
  params.no_speech_thold = 0.6f;
  params.n_threads = 2;
  return params;
}
