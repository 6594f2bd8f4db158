#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>

#include "meeting_capture/audio/mic.h"
#include "meeting_capture/spool.h"
#include "spool_progress.h"

namespace meeting_capture {
namespace {

constexpr std::uint32_t kSpoolRate = 16000;
// Further ahead than this, a read seeks instead of decoding its way there.
constexpr std::uint64_t kSeekAhead = 5 * kSpoolRate;

double seconds(std::uint64_t sample) { return static_cast<double>(sample) / kSpoolRate; }

}  // namespace

std::filesystem::path spool_file(const std::filesystem::path& spool_folder, Channel channel) {
  return spool_folder / (std::string(json_name(channel)) + ".flac");
}

std::filesystem::path spool_lines_file(const std::filesystem::path& spool_file) {
  return std::filesystem::path(spool_file).replace_extension(".lines");
}

Result<std::vector<SpoolLine>> read_spool_lines(const std::filesystem::path& spool_file) {
  const auto file = spool_lines_file(spool_file);
  std::ifstream in(file);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::vector<SpoolLine>{SpoolLine{}};
    return std::unexpected(CaptureError::audio_device("cannot read " + file.string()));
  }
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<SpoolLine> lines;
  std::size_t number = 0;
  for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
    ++number;
    std::istringstream record(all.substr(at, end - at));
    std::string word;
    std::uint64_t sample = 0;
    const bool read = static_cast<bool>(record >> word >> sample) && (record >> std::ws).eof();
    const bool ends = word == "to";
    // Each line begins after the one before has ended, and ends after it began.
    if (!read || (word != "from" && !ends) || ends != (!lines.empty() && lines.back().end == UINT64_MAX) ||
        (!lines.empty() && sample < (ends ? lines.back().start : lines.back().end)))
      return std::unexpected(CaptureError::audio_device(file.string() + ": record " + std::to_string(number) +
                                                        " is not a line's start or end"));
    if (ends) lines.back().end = sample;
    else lines.push_back({sample, UINT64_MAX});
  }
  if (lines.empty()) lines.push_back({});
  return lines;
}

struct SpoolReader::Decoder {
  std::filesystem::path file;
  int fd = -1;
  std::shared_ptr<const detail::SpoolProgress> progress;
  struct DecoderDeleter {
    void operator()(FLAC__StreamDecoder* decoder) const { FLAC__stream_decoder_delete(decoder); }
  };
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> flac{FLAC__stream_decoder_new()};
  std::uint64_t offset = 0;          // the next byte to read
  std::deque<std::int16_t> decoded;  // from `decoded_from` on
  std::uint64_t decoded_from = 0;
  std::uint64_t wanted_from = 0;  // what lies before is not kept as it is decoded
  bool ended = false;             // no frame follows: the file's end, or a torn last frame
  std::string format_error;       // what STREAMINFO says that the spool never writes
  bool error_pending = false;     // a frame did not decode; damage if a good one follows
  bool seeking = false;
  std::uint64_t unreadable = 0;

  ~Decoder() {
    flac.reset();
    if (fd >= 0) ::close(fd);
  }

  Result<void> start() {
    if (FLAC__stream_decoder_init_stream(flac.get(), &on_read, &on_seek, &on_tell, &on_length, &on_eof, &on_write,
                                         &on_metadata, &on_error, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return std::unexpected(CaptureError::audio_device("cannot read " + file.string()));
    if (!FLAC__stream_decoder_process_until_end_of_metadata(flac.get()))
      return std::unexpected(CaptureError::audio_device(file.string() + ": not a FLAC file"));
    if (!format_error.empty()) return std::unexpected(CaptureError::audio_device(file.string() + ": " + format_error));
    return {};
  }

  std::uint64_t decoded_end() const { return decoded_from + decoded.size(); }

  std::uint64_t bytes_there() const { return progress ? progress->bytes_on_disk() : UINT64_MAX; }

  static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                               void* self) {
    auto& d = *static_cast<Decoder*>(self);
    std::size_t wanted = *bytes;
    if (d.progress) {
      // A file being written: only its whole frames, and more of them as they come (a seek looks
      // at those there are: its writer may be the thread that seeks).
      const std::uint64_t on_disk = d.seeking ? d.progress->bytes_on_disk() : d.progress->wait_beyond(d.offset);
      wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, on_disk - std::min(on_disk, d.offset)));
    }
    ssize_t n = 0;
    if (wanted > 0) {
      do n = ::pread(d.fd, buffer, wanted, static_cast<off_t>(d.offset));
      while (n < 0 && errno == EINTR);
    }
    if (n < 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    *bytes = static_cast<size_t>(n);
    d.offset += static_cast<std::uint64_t>(n);
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  static FLAC__StreamDecoderSeekStatus on_seek(const FLAC__StreamDecoder*, FLAC__uint64 to, void* self) {
    auto& d = *static_cast<Decoder*>(self);
    if (to > d.bytes_there()) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    d.offset = to;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }

  static FLAC__StreamDecoderTellStatus on_tell(const FLAC__StreamDecoder*, FLAC__uint64* at, void* self) {
    *at = static_cast<Decoder*>(self)->offset;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }

  static FLAC__StreamDecoderLengthStatus on_length(const FLAC__StreamDecoder*, FLAC__uint64* length, void* self) {
    auto& d = *static_cast<Decoder*>(self);
    if (d.progress) {
      *length = d.progress->bytes_on_disk();
      return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }
    const off_t size = ::lseek(d.fd, 0, SEEK_END);
    if (size < 0) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    *length = static_cast<FLAC__uint64>(size);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }

  static FLAC__bool on_eof(const FLAC__StreamDecoder*, void* self) {
    const auto& d = *static_cast<Decoder*>(self);
    if (d.progress) return d.seeking && d.offset >= d.progress->bytes_on_disk();  // or the read waits for more
    const off_t size = ::lseek(d.fd, 0, SEEK_END);
    return size >= 0 && d.offset >= static_cast<std::uint64_t>(size);
  }

  static void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* self) {
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const auto& info = metadata->data.stream_info;
    if (info.sample_rate != kSpoolRate || info.channels != 1 || info.bits_per_sample != 16)
      static_cast<Decoder*>(self)->format_error = std::to_string(info.sample_rate) + " Hz, " +
                                                  std::to_string(info.channels) + " channel(s), " +
                                                  std::to_string(info.bits_per_sample) +
                                                  " bits: not a spool's 16000 Hz mono 16-bit audio";
  }

  // What could not be read is said once and heard as silence, so that every later sample keeps
  // its time.
  void lost(std::uint64_t from, std::uint64_t to, const char* why) {
    std::fprintf(stderr, "[spool] %s: %s from %.3f s to %.3f s; read on from the next good frame\n", file.c_str(), why,
                 seconds(from), seconds(to));
    unreadable += to - from;
  }

  void place(std::uint64_t at, std::size_t count, const FLAC__int32* samples) {
    if (at > decoded_end()) {
      lost(decoded_end(), at, "a damaged frame");
      decoded.resize(decoded.size() + static_cast<std::size_t>(at - decoded_end()), 0);
    }
    for (std::size_t i = static_cast<std::size_t>(decoded_end() - std::min(decoded_end(), at)); i < count; ++i)
      decoded.push_back(samples ? static_cast<std::int16_t>(samples[i]) : 0);
    // Never more than a frame before what is wanted: a read far into the file stays small.
    if (decoded_from < wanted_from) {
      const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(wanted_from - decoded_from, decoded.size()));
      decoded.erase(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(drop));
      decoded_from += drop;
    }
  }

  static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const channels[], void* self) {
    auto& d = *static_cast<Decoder*>(self);
    const auto& header = frame->header;
    const std::uint64_t at = header.number.sample_number;
    // libFLAC puts silence in the place of what it could not decode, in the call that met it.
    const bool substituted = d.error_pending;
    if (header.channels != 1 || header.bits_per_sample != 16 || header.sample_rate != kSpoolRate || substituted) {
      // Not the spool's audio, or what the decoder put in place of a damaged frame: its time is
      // kept, its samples are not heard.
      d.lost(at, at + header.blocksize, substituted ? "a damaged frame" : "a frame of other audio");
      d.place(at, header.blocksize, nullptr);
      return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    d.place(at, header.blocksize, channels[0]);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  // A frame that does not decode: what the decoder writes after it in the same call stands in
  // for lost audio (and so does a jump in the frames' sample numbers); nothing after it is a torn
  // last frame, what a killed writer leaves.
  static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self) {
    auto& d = *static_cast<Decoder*>(self);
    if (!d.seeking) d.error_pending = true;  // a seek's search lands inside frames on its way
  }

  // Decodes on until `until` or the file's end.
  void decode_to(std::uint64_t until) {
    while (!ended && decoded_end() < until) {
      error_pending = false;
      const bool ok = FLAC__stream_decoder_process_single(flac.get());
      const auto state = FLAC__stream_decoder_get_state(flac.get());
      if (!ok || state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) ended = true;
    }
  }

  // Goes to `from` without decoding what lies before it; a file that cannot be sought in is
  // decoded from its start.
  void seek(std::uint64_t from) {
    decoded.clear();
    decoded_from = wanted_from = from;
    ended = false;
    error_pending = false;
    seeking = true;
    const bool sought = FLAC__stream_decoder_seek_absolute(flac.get(), from);
    seeking = false;
    error_pending = false;
    if (sought) return;
    decoded.clear();
    decoded_from = 0;
    if (!FLAC__stream_decoder_flush(flac.get()) || !FLAC__stream_decoder_reset(flac.get())) ended = true;
  }
};

SpoolReader::SpoolReader(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
SpoolReader::SpoolReader(SpoolReader&&) noexcept = default;
SpoolReader& SpoolReader::operator=(SpoolReader&&) noexcept = default;
SpoolReader::~SpoolReader() = default;

Result<SpoolReader> SpoolReader::open(const std::filesystem::path& file,
                                      std::shared_ptr<const detail::SpoolProgress> progress) {
  auto decoder = std::make_unique<Decoder>();
  decoder->file = file;
  decoder->progress = std::move(progress);
  decoder->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (decoder->fd < 0)
    return std::unexpected(CaptureError::audio_device("cannot open " + file.string() + ": " + std::strerror(errno)));
  if (!decoder->flac) return std::unexpected(CaptureError::audio_device("cannot read " + file.string()));
  if (auto started = decoder->start(); !started) return std::unexpected(started.error());
  return SpoolReader(std::move(decoder));
}

Result<std::vector<float>> SpoolReader::read(std::uint64_t from, std::size_t count) {
  auto& d = *decoder_;
  if (from < d.decoded_from || from > d.decoded_end() + kSeekAhead) d.seek(from);
  d.wanted_from = from;
  d.decode_to(from + count);
  const auto drop = static_cast<std::size_t>(std::min<std::uint64_t>(from - std::min(from, d.decoded_from), d.decoded.size()));
  d.decoded.erase(d.decoded.begin(), d.decoded.begin() + static_cast<std::ptrdiff_t>(drop));
  d.decoded_from += drop;
  const auto available = static_cast<std::size_t>(
      std::min<std::uint64_t>(count, d.decoded_from == from ? d.decoded.size() : 0));
  std::vector<float> samples(available);
  std::transform(d.decoded.begin(), d.decoded.begin() + static_cast<std::ptrdiff_t>(available), samples.begin(),
                 convert_i16);
  return samples;
}

std::uint64_t SpoolReader::unreadable_samples() const { return decoder_->unreadable; }

}  // namespace meeting_capture
