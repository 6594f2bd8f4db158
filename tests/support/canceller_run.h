// The echo canceller over whole recordings, as a capture feeds it: the microphone and the system
// output cut into the uneven blocks devices deliver, stamped on the sample clock, each block of
// the system output handed over before the microphone's block of the same time.
#pragma once

#include <cstddef>
#include <vector>

#include "meeting_capture/types.h"

namespace fixtures {

// `samples` in blocks of 170, 160, 341, 93 and 512 samples, over and over.
std::vector<meeting_capture::AudioChunk> device_blocks(const std::vector<float>& samples, meeting_capture::Channel channel);

// What leaves the canceller, joined, when the chunks reach it in this order: before microphone
// chunk i, the reference chunks before `reference_sent[i]` have been handed over (the rest after
// the last).
meeting_capture::Result<std::vector<float>> cancel_in_order(const std::vector<meeting_capture::AudioChunk>& near,
                                                            const std::vector<meeting_capture::AudioChunk>& far,
                                                            const std::vector<std::size_t>& reference_sent);

// What leaves the canceller, in order, for the microphone `me` and the system output `others`
// (none: nullptr).
meeting_capture::Result<std::vector<meeting_capture::AudioChunk>> run_canceller(const std::vector<float>& me,
                                                                               const std::vector<float>* others);

// The same, joined into one recording.
meeting_capture::Result<std::vector<float>> cancel_echo(const std::vector<float>& me, const std::vector<float>& others);

}  // namespace fixtures
