/*
 * Feeds two recordings through the echo canceller block by block and collects what comes out.
 * device_blocks() cuts and stamps each stream, chunks_in_order() interleaves them by a schedule of
 * reference counts, and joined() concatenates the output or passes the error on. The public
 * functions differ in who supplies the schedule and whether the result is joined.
 */
#include "canceller_run.h"

#include <algorithm>
#include <iterator>

#include "echo/echo_canceller.h"

namespace fixtures {

namespace mc = meeting_capture;

// Stamps are whole milliseconds, rounded down: the blocks starting at samples 0, 170 and 330 get
// 0, 10 and 20. The last block holds whatever remains.
std::vector<mc::AudioChunk> device_blocks(const std::vector<float>& samples, mc::Channel channel) {
  std::vector<mc::AudioChunk> chunks;
  const std::size_t sizes[] = {170, 160, 341, 93, 512};
  for (std::size_t at = 0, i = 0; at < samples.size(); ++i) {
    const std::size_t n = std::min(sizes[i % 5], samples.size() - at);
    chunks.push_back({std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                         samples.begin() + static_cast<std::ptrdiff_t>(at + n)),
                      at / 16, channel});
    at += n;
  }
  return chunks;
}

namespace {

// The canceller's output chunks for the two streams handed over in the order `reference_sent` gives.
mc::Result<std::vector<mc::AudioChunk>> chunks_in_order(const std::vector<mc::AudioChunk>& near,
                                                        const std::vector<mc::AudioChunk>& far,
                                                        const std::vector<std::size_t>& reference_sent) {
  auto canceller = mc::detail::EchoCanceller::create();
  if (!canceller) return std::unexpected(canceller.error());
  // One time serves every call, so the machine's speed does not enter through this argument.
  const auto now = mc::CaptureClock::now();
  std::vector<mc::AudioChunk> out;
  const auto take = [&](std::vector<mc::AudioChunk> chunks) { std::ranges::move(chunks, std::back_inserter(out)); };
  std::size_t sent = 0;
  for (std::size_t i = 0; i < near.size(); ++i) {
    // The entries are running totals, not counts per step: {2, 2, 3} sends two reference blocks
    // before the first microphone block, none before the second and one before the third.
    // reference_sent needs an entry for each microphone block; totals beyond the end of far are
    // capped.
    for (; sent < std::min(reference_sent[i], far.size()); ++sent) (*canceller)->add_reference(far[sent], now);
    take((*canceller)->process_near(near[i], now));
  }
  for (; sent < far.size(); ++sent) (*canceller)->add_reference(far[sent], now);
  // Collects what the canceller still holds, after the remaining reference blocks have gone in.
  take((*canceller)->flush());
  return out;
}

mc::Result<std::vector<float>> joined(mc::Result<std::vector<mc::AudioChunk>> chunks) {
  if (!chunks) return std::unexpected(chunks.error());
  std::vector<float> out;
  for (const auto& chunk : *chunks) out.insert(out.end(), chunk.samples.begin(), chunk.samples.end());
  return out;
}

}  // namespace

mc::Result<std::vector<mc::AudioChunk>> run_canceller(const std::vector<float>& me, const std::vector<float>* others) {
  const auto near = device_blocks(me, mc::Channel::Me);
  const auto far = others ? device_blocks(*others, mc::Channel::Others) : std::vector<mc::AudioChunk>{};
  // Each reference block before the microphone's block of the same time.
  std::vector<std::size_t> sent(near.size());
  // A total of i + 1 includes reference block i itself, which has the same position and size
  // pattern as microphone block i.
  for (std::size_t i = 0; i < near.size(); ++i) sent[i] = i + 1;
  return chunks_in_order(near, far, sent);
}

mc::Result<std::vector<float>> cancel_in_order(const std::vector<mc::AudioChunk>& near,
                                               const std::vector<mc::AudioChunk>& far,
                                               const std::vector<std::size_t>& reference_sent) {
  return joined(chunks_in_order(near, far, reference_sent));
}

mc::Result<std::vector<float>> cancel_echo(const std::vector<float>& me, const std::vector<float>& others) {
  return joined(run_canceller(me, &others));
}

}  // namespace fixtures
