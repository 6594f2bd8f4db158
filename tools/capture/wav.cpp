/*
 * Walks the chunks of a RIFF/WAVE file until it has a usable format and the start of the samples,
 * then converts the samples to floats on demand. open() makes all the header checks and leaves the
 * stream at the first sample byte, with remaining_bytes_ limited to what the file holds. read()
 * depends on both and moves them on together, so nothing else may seek the stream in between.
 * open() reports failures as text beginning with the path, while read() has no error result and
 * shows a short file as an early end. read_wav() joins the two for callers that want everything in
 * memory.
 */
#include "wav.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "meeting_capture/resample.h"

namespace capture_tool {
namespace {

constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatExtensible = 0xfffe;
// Writers that stream (espeak-ng, sox and others to a pipe) leave a size here and never fix it.
constexpr std::uint32_t kOpenSizeFloor = 0x7ffff000;

// memcpy because a field may lie at an unaligned address. The bytes are taken in the machine's own
// order, so this presumes a little-endian host. The caller makes sure that sizeof(T) bytes are
// there.
template <typename T>
T read_le(const unsigned char* p) {
  T value{};
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::string describe(const std::filesystem::path& path) { return path.string() + ": "; }

}  // namespace

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  std::error_code ec;
  // With an error code, exists() returns false and does not throw, so a path that cannot be
  // examined is also reported as not found.
  if (!std::filesystem::exists(path, ec)) return std::unexpected(describe(path) + "not found");
  WavReader reader;
  reader.in_ = std::make_unique<std::ifstream>(path, std::ios::binary);
  // Refers to the stream on the heap, not to a member of `reader`, so moving the reader does not
  // disturb the stream.
  std::ifstream& in = *reader.in_;
  if (!in) return std::unexpected(describe(path) + std::strerror(errno));
  const auto file_size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(describe(path) + ec.message());

  std::array<unsigned char, 12> riff{};
  if (!in.read(reinterpret_cast<char*>(riff.data()), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
      std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
    return std::unexpected(describe(path) + "not a WAV file");

  bool have_format = false;
  std::uint16_t bits = 0;
  // The first chunk starts at byte 12, after the RIFF header. The condition guarantees eight
  // header bytes, so `available` below cannot wrap around, and the 64-bit position cannot overflow
  // when a 32-bit size is added.
  for (std::uint64_t at = riff.size(); at + 8 <= file_size;) {
    std::array<unsigned char, 8> header{};
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) break;
    const auto size = read_le<std::uint32_t>(header.data() + 4);
    const std::uint64_t body_at = at + 8;
    const std::uint64_t available = file_size - body_at;

    if (std::memcmp(header.data(), "fmt ", 4) == 0) {
      std::array<unsigned char, 40> format{};
      // Reads no more than the chunk declares, the file holds and the buffer takes. The basic
      // fields need 16 bytes; an extensible chunk of 40 also fills the sub-format.
      const std::size_t length = std::min<std::uint64_t>({std::uint64_t{size}, available, std::uint64_t{format.size()}});
      if (length < 16 || !in.read(reinterpret_cast<char*>(format.data()), static_cast<std::streamsize>(length)))
        return std::unexpected(describe(path) + "format chunk too short");
      std::uint16_t tag = read_le<std::uint16_t>(format.data());
      // Extensible: the sub-format GUID's first two bytes carry the real tag.
      if (tag == kFormatExtensible && length >= 26) tag = read_le<std::uint16_t>(format.data() + 24);
      if (tag != kFormatPcm) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04x", read_le<std::uint16_t>(format.data()));
        return std::unexpected(describe(path) + "format " + hex + " is not PCM");
      }
      // Fixed offsets in the format chunk: channels at 2, rate at 4, bits per sample at 14. read()
      // later divides by the channel count, so zero must be refused here.
      reader.channels_ = read_le<std::uint16_t>(format.data() + 2);
      reader.rate_ = read_le<std::uint32_t>(format.data() + 4);
      bits = read_le<std::uint16_t>(format.data() + 14);
      if (bits != 16) return std::unexpected(describe(path) + std::to_string(bits) + "-bit samples; only 16-bit PCM is read");
      if (reader.channels_ < 1 || reader.channels_ > kMaxWavChannels)
        return std::unexpected(describe(path) + std::to_string(reader.channels_) + " channels; 1 to " +
                               std::to_string(kMaxWavChannels) + " are supported");
      if (!meeting_capture::is_supported_source_rate(reader.rate_))
        return std::unexpected(describe(path) + "sample rate " + std::to_string(reader.rate_) + " Hz is outside " +
                               std::to_string(meeting_capture::kMinSourceRate) + " to " +
                               std::to_string(meeting_capture::kMaxSourceRate) + " Hz");
      have_format = true;
    } else if (std::memcmp(header.data(), "data", 4) == 0) {
      if (!have_format) return std::unexpected(describe(path) + "data before the format chunk");
      const bool open_size = size >= kOpenSizeFloor;
      // A declared size of 1000 with 600 bytes left gives 600 remaining and 400 missing. An open
      // size such as 0xffffffff means all 600 are played and none count as missing.
      reader.remaining_bytes_ = open_size ? available : std::min<std::uint64_t>(size, available);
      reader.missing_bytes_ = open_size || size <= available ? 0 : size - available;
      in.seekg(static_cast<std::streamoff>(body_at));
      return reader;
    }
    // Chunks are padded to an even length and the pad byte is not in the size: a body of 5 bytes
    // at 44 puts the next header at 50.
    at = body_at + size + (size & 1u);
  }
  return std::unexpected(describe(path) + (have_format ? "no data chunk" : "no format chunk"));
}

std::vector<float> WavReader::read(std::size_t frames) {
  const std::size_t frame_bytes = 2u * channels_;
  // Whole frames only. In stereo a frame is 4 bytes, so 10 remaining bytes give 8, and the next
  // call finds 2, rounds to 0 and returns empty.
  const std::uint64_t wanted = std::min<std::uint64_t>(static_cast<std::uint64_t>(frames) * frame_bytes,
                                                       remaining_bytes_ / frame_bytes * frame_bytes);
  std::vector<unsigned char> bytes(wanted);
  in_->read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(wanted));
  const auto got = static_cast<std::uint64_t>(in_->gcount()) / frame_bytes * frame_bytes;
  // A file that shrank meanwhile ends here.
  remaining_bytes_ = got < wanted ? 0 : remaining_bytes_ - got;
  // Two bytes make one sample. Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just
  // below 1.0.
  std::vector<float> samples(got / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(read_le<std::int16_t>(bytes.data() + 2 * i)) / 32768.0f;
  return samples;
}

std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path) {
  auto reader = WavReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  // A data chunk without samples is no error: the result has its rate and channels but an empty
  // vector.
  WavAudio audio{{}, reader->rate(), reader->channels()};
  constexpr std::size_t kBlockFrames = 65536;
  for (auto block = reader->read(kBlockFrames); !block.empty(); block = reader->read(kBlockFrames))
    audio.samples.insert(audio.samples.end(), block.begin(), block.end());
  return audio;
}

}  // namespace capture_tool
