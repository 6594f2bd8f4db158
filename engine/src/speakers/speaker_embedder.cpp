/*
 * Turns an audio segment into a speaker embedding by computing filter banks and running them
 * through an ONNX network. Loading reads the graph, checks its feature width, then builds the
 * network, and returns the first error met. Later embed calls rely on that width check, since the
 * network copies the banks in without comparing widths.
 */
#include <memory>

#include "meeting_capture/model.h"
#include "meeting_capture/speakers.h"
#include "speakers/filter_bank.h"
#include "speakers/onnx_graph.h"
#include "speakers/speaker_network.h"

namespace meeting_capture {
namespace {

// Below this the network's last stage would pool fewer than two time steps (its variance
// divides by their number less one).
constexpr std::size_t kMinFrames = 16;

class NetworkEmbedder final : public SpeakerEmbedder {
 public:
  explicit NetworkEmbedder(std::unique_ptr<detail::SpeakerNetwork> network) : network_(std::move(network)) {}

  Result<std::vector<float>> embed(std::span<const float> samples) override {
    const std::size_t frames = detail::filter_bank_frames(samples.size());
    // Frames are counted before the banks are computed, so a short segment fails early, with its
    // sample count in the message.
    if (frames < kMinFrames)
      return std::unexpected(CaptureError::speaker_model("too short for an embedding: " + std::to_string(samples.size()) +
                                                         " samples"));
    return network_->run(detail::filter_banks(samples), frames);
  }

 private:
  std::unique_ptr<detail::SpeakerNetwork> network_;
};

}  // namespace

Result<std::unique_ptr<SpeakerEmbedder>> load_speaker_embedder(const std::filesystem::path& onnx_file,
                                                               std::int32_t threads) {
  auto graph = detail::read_onnx_graph(onnx_file);
  if (!graph) return std::unexpected(graph.error());
  // A mismatch must stop here: rows of kMelBins values would otherwise be read as rows of another
  // length.
  if (graph->features != static_cast<std::int64_t>(detail::kMelBins))
    return std::unexpected(CaptureError::speaker_model(quote_path(onnx_file) + ": the network reads " +
                                                       std::to_string(graph->features) + " features per frame, not " +
                                                       std::to_string(detail::kMelBins)));
  auto network = detail::SpeakerNetwork::create(std::move(*graph), threads);
  if (!network) return std::unexpected(network.error());
  return std::make_unique<NetworkEmbedder>(std::move(*network));
}

}  // namespace meeting_capture
