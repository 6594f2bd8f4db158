/*
 * Groups voice embeddings into speakers online. Each segment joins the closest centroid or founds
 * a new one, and speakers are numbered from 1. Centroids are sums of unit vectors, so cosine
 * compares direction alone.
 */
#include <cmath>
#include <numeric>

#include "meeting_capture/speakers.h"

namespace meeting_capture {
namespace {

std::vector<float> unit(std::span<const float> v) {
  const double norm = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
  std::vector<float> out(v.begin(), v.end());
  if (norm > 0.0)
    for (auto& x : out) x = static_cast<float>(x / norm);
  return out;
}

// Only the centroid's length is divided out, so the first argument must already come from unit.
double cosine(std::span<const float> unit_vector, std::span<const float> centroid) {
  const double norm = std::sqrt(std::inner_product(centroid.begin(), centroid.end(), centroid.begin(), 0.0));
  if (norm == 0.0) return 0.0;
  return std::inner_product(unit_vector.begin(), unit_vector.end(), centroid.begin(), 0.0) / norm;
}

}  // namespace

std::size_t SpeakerClusters::assign(std::span<const float> embedding, double seconds) {
  const auto e = unit(embedding);
  std::size_t best = 0;
  double best_similarity = -2.0;
  for (std::size_t i = 0; i < centroids_.size(); ++i)
    if (const double s = cosine(e, centroids_[i]); s > best_similarity) best_similarity = s, best = i;

  const bool trusted = seconds >= params_.trusted_seconds;
  // A short segment, or one arriving at the speaker limit, takes the nearest speaker whatever the
  // similarity, yet only a long and similar one moves the centroid.
  if (!centroids_.empty() &&
      (best_similarity >= params_.same_speaker_similarity || !trusted || centroids_.size() >= params_.max_speakers)) {
    if (best_similarity >= params_.same_speaker_similarity && trusted)
      for (std::size_t k = 0; k < e.size() && k < centroids_[best].size(); ++k) centroids_[best][k] += e[k];
    return best + 1;
  }
  centroids_.push_back(e);
  return centroids_.size();
}

std::string others_label(std::size_t speaker) { return "others-" + std::to_string(speaker); }

}  // namespace meeting_capture
