#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <FLAC/stream_encoder.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "meeting_capture/spool.h"
#include "spool/pcm16.h"
#include "spool/spool_writer.h"
#include "support/flac_frames.h"
#include "support/temp_dir.h"

namespace mc = meeting_capture;
namespace detail = meeting_capture::detail;
namespace fs = std::filesystem;

namespace {

// Noise and a tone: nothing FLAC could store in fewer bits than it has.
std::vector<std::int16_t> noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> sample(-12000, 12000);
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(sample(random) / 2 + 8000 * std::sin(static_cast<double>(i) * 0.05));
  return out;
}

std::vector<float> as_heard(std::span<const std::int16_t> pcm) { return detail::to_float(pcm); }

std::vector<float> slice(const std::vector<float>& all, std::size_t from, std::size_t count) {
  from = std::min(from, all.size());
  return {all.begin() + static_cast<std::ptrdiff_t>(from),
          all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + count))};
}

}  // namespace

TEST(Pcm16, QuantisingTwiceChangesNothing) {
  for (const float x : {0.0f, 1.0f, -1.0f, 0.3f, -0.77777f, 1.5f, -2.0f, 1e-6f}) {
    const float once = mc::convert_i16(detail::to_pcm16(x));
    EXPECT_EQ(mc::convert_i16(detail::to_pcm16(once)), once) << x;
    EXPECT_NEAR(once, std::clamp(x, -1.0f, 1.0f), 1.0f / 32767) << x;
  }
}

// What the segmenter heard comes back to the bit, each sample where the time line put it: a gap
// between lines reads as silence, a read may start anywhere, also behind the last one.
TEST(Spool, GivesBackWhatWasWrittenWhereItWasPlaced) {
  const fixtures::TempDir dir("brevora-spool");
  const auto file = mc::spool_file(dir.path() / "capture", mc::Channel::Others);
  EXPECT_EQ(file.filename(), "others.flac");
  const auto first = noise(50000, 1), second = noise(30017, 2);
  constexpr std::size_t kFirstAt = 1600, kSecondAt = 80000;
  {
    auto writer = detail::SpoolWriter::create(file, mc::Channel::Others);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    for (std::size_t at = 0; at < first.size(); at += 160)
      (*writer)->write(kFirstAt + at, std::span(first).subspan(at, std::min<std::size_t>(160, first.size() - at)));
    (*writer)->write(kSecondAt, second);
    EXPECT_EQ((*writer)->end_sample(), kSecondAt + second.size());
    EXPECT_FALSE((*writer)->failed());
  }
  std::vector<float> expected(kSecondAt + second.size(), 0.0f);
  std::ranges::copy(as_heard(first), expected.begin() + kFirstAt);
  std::ranges::copy(as_heard(second), expected.begin() + kSecondAt);

  auto reader = mc::SpoolReader::open(file);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const std::pair<std::size_t, std::size_t> reads[] = {
      {0, 2000}, {1500, 40000}, {30000, 45000}, {79000, 20000}, {100, 10}, {105000, 10000}, {200000, 5},
  };
  for (const auto& [from, count] : reads) {
    SCOPED_TRACE(testing::Message() << from << " +" << count);
    const auto samples = reader->read(from, count);
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(*samples, slice(expected, from, count));
  }
}

// A killed writer leaves its last frame torn: the file reads to its last whole frame, and a
// player-style reading of the rest finds nothing.
TEST(Spool, ATornTailEndsAtTheLastWholeFrame) {
  const fixtures::TempDir dir("brevora-spool-torn");
  const auto file = mc::spool_file(dir.path(), mc::Channel::Me);
  const auto pcm = noise(16000 * 3, 3);
  {
    auto writer = detail::SpoolWriter::create(file, mc::Channel::Me);
    ASSERT_TRUE(writer.has_value());
    (*writer)->write(0, pcm);
  }
  fs::resize_file(file, fs::file_size(file) - 200);
  auto reader = mc::SpoolReader::open(file);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const auto samples = reader->read(0, pcm.size());
  ASSERT_TRUE(samples.has_value());
  // 48,000 samples are eleven whole frames of 4,096 and a last one of 2,944.
  EXPECT_EQ(samples->size(), 11u * 4096);
  EXPECT_EQ(*samples, slice(as_heard(pcm), 0, 11 * 4096));
}

// While the file is written, a reader sees the frames on the disk and waits for no more: what a
// transcriber reads back of a window the ingest has spooled.
TEST(Spool, AGrowingFileIsReadUpToItsWholeFrames) {
  const fixtures::TempDir dir("brevora-spool-growing");
  const auto file = mc::spool_file(dir.path(), mc::Channel::Me);
  auto writer = detail::SpoolWriter::create(file, mc::Channel::Me);
  ASSERT_TRUE(writer.has_value());
  auto reader = mc::SpoolReader::open(file, (*writer)->progress());
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const auto pcm = noise(16000 * 4, 4);
  const auto heard = as_heard(pcm);
  std::size_t read_up_to = 0;
  for (std::size_t at = 0; at < pcm.size(); at += 320) {
    (*writer)->write(at, std::span(pcm).subspan(at, 320));
    const auto on_disk = (*writer)->progress()->samples_on_disk();
    if (on_disk <= read_up_to) continue;
    const std::size_t from = read_up_to > 3000 ? read_up_to - 3000 : 0;  // windows overlap
    const auto samples = reader->read(from, on_disk - from);
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(*samples, slice(heard, from, on_disk - from)) << "at " << at;
    read_up_to = on_disk;
  }
  EXPECT_GT(read_up_to, 16000u * 3);
}

// A full disk or a file size limit: one line, the capture goes on, and what reached the disk
// before still reads back.
TEST(Spool, AFailedWriteIsOneLineAndKeepsWhatWasWritten) {
  const fixtures::TempDir dir("brevora-spool-full");
  const auto file = mc::spool_file(dir.path(), mc::Channel::Me);
  auto writer = detail::SpoolWriter::create(file, mc::Channel::Me);
  ASSERT_TRUE(writer.has_value());
  const auto pcm = noise(16000 * 10, 5);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStderr();
  for (std::size_t at = 0; at < pcm.size(); at += 160) (*writer)->write(at, std::span(pcm).subspan(at, 160));
  (*writer)->finish();
  const auto log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  EXPECT_TRUE((*writer)->failed());
  EXPECT_EQ((*writer)->end_sample(), pcm.size()) << "the time line goes on";
  EXPECT_THAT(log, testing::MatchesRegex("\\[spool\\] Me: writing .*me\\.flac failed: File too large; the audio after "
                                         "[0-9.]+ s is kept in memory only\n"));
  const auto on_disk = (*writer)->progress()->samples_on_disk();
  EXPECT_GT(on_disk, 0u);
  auto reader = mc::SpoolReader::open(file);
  ASSERT_TRUE(reader.has_value());
  const auto samples = reader->read(0, pcm.size());
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(*samples, slice(as_heard(pcm), 0, on_disk));
}

// A meeting's audio is the user's alone, whatever the umask says.
TEST(Spool, IsPrivateToTheUser) {
  const fixtures::TempDir dir("brevora-spool-private");
  const auto folder = dir.path() / "audio" / "capture";
  const mode_t old = ::umask(0);
  auto writer = detail::SpoolWriter::create(mc::spool_file(folder, mc::Channel::Me), mc::Channel::Me);
  ::umask(old);
  ASSERT_TRUE(writer.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(mc::spool_file(folder, mc::Channel::Me).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

namespace {

// A FLAC file of `rate` Hz mono 16-bit noise, written by libFLAC as any tool would.
void write_flac(const fs::path& file, std::uint32_t rate) {
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  ASSERT_NE(encoder, nullptr);
  FLAC__stream_encoder_set_channels(encoder, 1);
  FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
  FLAC__stream_encoder_set_sample_rate(encoder, rate);
  ASSERT_EQ(FLAC__stream_encoder_init_file(encoder, file.c_str(), nullptr, nullptr), FLAC__STREAM_ENCODER_INIT_STATUS_OK);
  const auto pcm = noise(rate, 7);
  const std::vector<FLAC__int32> widened(pcm.begin(), pcm.end());
  EXPECT_TRUE(FLAC__stream_encoder_process_interleaved(encoder, widened.data(), static_cast<unsigned>(widened.size())));
  EXPECT_TRUE(FLAC__stream_encoder_finish(encoder));
  FLAC__stream_encoder_delete(encoder);
}

void overwrite(const fs::path& file, std::uintmax_t at, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Frame 5's header says 48 kHz, with both its checksums made right: a frame of other audio.
void make_frame_48k(const fs::path& f) {
  auto flac = fixtures::read_bytes(f);
  const std::size_t begin = fixtures::spool_frame_at(flac, 5), end = fixtures::spool_frame_at(flac, 6);
  ASSERT_NE(end, std::string::npos);
  flac[begin + 2] = '\xca';
  fixtures::seal_frame(flac, begin, end);
  fixtures::write_bytes(f, flac);
}

}  // namespace

// A damaged spool is read for what it holds: a frame that does not decode is one line and
// silence of its length, every later sample keeps its place, and the reader says how much it
// could not read. A killed writer's torn last frame is the file's end, not damage. A file of other
// audio (48 kHz, as a player would read it wrongly at 16 kHz) is refused. (A bad frame once ended
// the file there, and a 48 kHz file was read as 16 kHz.)
TEST(Spool, ADamagedFileIsReadForWhatItHolds) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* damage_said;  // null: none
    std::size_t readable;     // samples the file gives back
  };
  constexpr std::size_t kSamples = 16000 * 3;
  const Case cases[] = {
      {"intact", [](const fs::path&) {}, nullptr, kSamples},
      {"bytes overwritten in the middle of a frame",
       [](const fs::path& f) { overwrite(f, fs::file_size(f) / 2, std::string(40, '\x5a')); }, "a damaged frame", kSamples},
      {"a frame that says 48 kHz", make_frame_48k, "a frame of other audio", kSamples},
      {"a torn last frame", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 200); }, nullptr, 11 * 4096},
  };
  const auto pcm = noise(kSamples, 8);
  const auto heard = as_heard(pcm);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fixtures::TempDir dir("brevora-spool-damaged");
    const auto file = mc::spool_file(dir.path(), mc::Channel::Others);
    {
      auto writer = detail::SpoolWriter::create(file, mc::Channel::Others);
      ASSERT_TRUE(writer.has_value());
      (*writer)->write(0, pcm);
    }
    c.damage(file);
    auto reader = mc::SpoolReader::open(file);
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    testing::internal::CaptureStderr();
    const auto samples = reader->read(0, kSamples);
    const auto log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(samples.has_value());
    ASSERT_EQ(samples->size(), c.readable);
    // What was lost is whole frames, in their place; the rest is as it was written.
    const auto lost = reader->unreadable_samples();
    EXPECT_EQ(lost % 4096, 0u);
    EXPECT_EQ(lost > 0, c.damage_said != nullptr);
    EXPECT_LT(lost, kSamples / 2);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < samples->size(); ++i) {
      if ((*samples)[i] == heard[i]) continue;
      ++differing;
      EXPECT_EQ((*samples)[i], 0.0f) << "sample " << i;
    }
    EXPECT_LE(differing, lost);
    if (!c.damage_said) EXPECT_EQ(log, "");
    else EXPECT_THAT(log, testing::ContainsRegex(std::string("\\[spool\\] .*others\\.flac: ") + c.damage_said +
                                                 " from [0-9.]+ s to [0-9.]+ s; read on from the next good frame\n"));
  }

  const fixtures::TempDir dir("brevora-spool-48k");
  const auto other = dir.path() / "others.flac";
  write_flac(other, 48000);
  const auto refused = mc::SpoolReader::open(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, testing::HasSubstr("48000 Hz"));
}

// Where the audio broke off, the lines file says so: each line from its first sample to its last,
// as the writer was told, and a killed writer's last record, cut off, is left out. A spool kept
// before there were lines is one line.
TEST(Spool, KeepsWhereItsTimeLineBroke) {
  const fixtures::TempDir dir("brevora-spool-lines");
  const auto file = mc::spool_file(dir.path(), mc::Channel::Me);
  {
    auto writer = detail::SpoolWriter::create(file, mc::Channel::Me);
    ASSERT_TRUE(writer.has_value());
    (*writer)->write(1600, noise(4000, 1));
    (*writer)->write(5600, noise(3000, 2));  // the same line
    (*writer)->write(20000, noise(1000, 3), true);
    (*writer)->write(21000, noise(500, 4), true);
  }
  const std::vector<mc::SpoolLine> expected = {{1600, 8600}, {20000, 21000}, {21000, UINT64_MAX}};
  EXPECT_EQ(mc::read_spool_lines(file), expected);

  const auto lines = mc::spool_lines_file(file);
  EXPECT_EQ(lines.filename(), "me.lines");
  std::ofstream(lines, std::ios::app) << "to 215";
  EXPECT_EQ(mc::read_spool_lines(file), expected) << "a torn last record";
  std::ofstream(lines, std::ios::app) << "00\nfrom 1\n";
  EXPECT_FALSE(mc::read_spool_lines(file).has_value()) << "a line that starts before the one ahead of it ended";
  fs::remove(lines);
  EXPECT_EQ(mc::read_spool_lines(file), std::vector<mc::SpoolLine>{mc::SpoolLine{}});
}
