/*
 * Runs the model downloader against a local Python server and checks the files, progress reports
 * and errors that result, along with the built-in model descriptions and two text helpers. The
 * requested path selects how the server behaves (a stall, a short body, redirects), and expected
 * bodies come from the same byte formula on both sides. The fixture turns progress events into
 * strings, which the tests compare as lists. A suite shares one server while a test has a
 * directory of its own, so request counts carry over and must be cleared before they are checked.
 * Some tests add a second caller in a thread or forked child.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "meeting_capture/model.h"
#include "support/process.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Joined to the directory by literal concatenation, so BREVORA_TESTS_DIR has to be defined as a
// quoted string.
const std::string kServerScript = BREVORA_TESTS_DIR "/support/download_server.py";

// The server's body pattern: byte i is (i * 31 + 7) mod 256, repeating every 65536 bytes.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  // Byte 0 is 7, byte 1 is 38, byte 8 is 255 and byte 9 wraps to 30 (286 - 256). The server has to
  // use the same formula, or the digests computed here match nothing it sends.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((i % 65536) * 31 + 7) & 0xff);
  return out;
}

// Hashes through OpenSSL directly, so the expected digest does not come from the downloader's own
// hashing; only the hex conversion is shared with the library.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // EVP_Digest sets length to 32 for SHA-256, which gives 64 lower-case hex digits.
  return mc::to_hex(std::span<const std::uint8_t>(digest, length));
}

// A file that cannot be opened reads as an empty string, so a comparison with a non-empty body
// fails rather than throws.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Flattens a report to one line so that whole sequences can be compared with ElementsAre. An
// unknown total is written as a dash: 5 bytes of an undeclared length become "Progress 5/-".
std::string describe(const mc::DownloadProgress& p) {
  const auto total = [](const std::optional<std::uint64_t>& t) { return t ? std::to_string(*t) : std::string("-"); };
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // For a given alternative one of these branches survives compilation and supplies the
        // return. An alternative added to the variant needs its own branch here.
        if constexpr (std::is_same_v<T, mc::DownloadProgress::AlreadyPresent>) return "AlreadyPresent";
        if constexpr (std::is_same_v<T, mc::DownloadProgress::Started>) return "Started " + total(v.total_bytes);
        if constexpr (std::is_same_v<T, mc::DownloadProgress::Progress>)
          return "Progress " + std::to_string(v.downloaded_bytes) + "/" + total(v.total_bytes);
        if constexpr (std::is_same_v<T, mc::DownloadProgress::Verifying>) return "Verifying";
        if constexpr (std::is_same_v<T, mc::DownloadProgress::Done>) return "Done " + v.sha256;
      },
      p.value);
}

class ModelDownload : public testing::Test {
 protected:
  // Runs once for each suite, and again for ConcurrentDownload, which inherits it; that is why the
  // statics are assigned here and the pointer is reset in the teardown.
  static void SetUpTestSuite() {
    server_ = new fixtures::ChildProcess({"python3", kServerScript});
    // The script's first line of output completes the address, so it must print its port before
    // anything else. Waiting for that line also keeps the tests from starting before the server
    // has a port.
    base_ = "http://127.0.0.1:" + server_->read_line();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // The process id keeps parallel test processes apart. A parameterised test's name contains a
    // slash ("TheSecondCallerWaitsAndFindsTheFile/Threads"), so the path can be two levels deep
    // and needs create_directories.
    dir_ = fs::temp_directory_path() / ("brevora-download-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Without a digest the downloader accepts whatever body arrives, which suits the tests that
  // expect the transfer itself to fail.
  mc::ModelSpec spec(const std::string& path, std::optional<std::string> sha256 = std::nullopt) const {
    return {"test-model", base_ + path, "model.bin", std::move(sha256)};
  }

  // Clears the reports first, so reports_ describes the latest call alone; a test that makes two
  // downloads has to check the first one's reports before starting the second.
  mc::Result<fs::path> download(const mc::ModelSpec& s, const fs::path& dir, mc::DownloadOptions options = {}) {
    reports_.clear();
    return mc::ensure_model_downloaded(s, dir, [this](mc::DownloadProgress p) { reports_.push_back(describe(p)); },
                                       options);
  }

  // Requests the server saw since the last call.
  static int requests_seen() {
    // Asking also resets the server's count, so a call whose result is dropped serves to forget
    // earlier requests.
    int status = -1;
    return std::atoi(fixtures::run_command_output("curl -s " + base_ + "/requests", status).c_str());
  }

  // The throttled Progress reports (all but the final one) as byte counts.
  std::vector<std::uint64_t> throttled() const {
    std::vector<std::uint64_t> counts;
    // The prefix is nine characters long and stoull stops at the slash: "Progress 65536/10000000"
    // gives 65536.
    for (const auto& r : reports_)
      if (r.rfind("Progress ", 0) == 0) counts.push_back(std::stoull(r.substr(9)));
    // A completed download ends its Progress reports with one for the full size, whatever the
    // step; it is dropped because it need not lie a whole step after the one before.
    if (!counts.empty()) counts.pop_back();
    return counts;
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static fixtures::ChildProcess* server_;
  static std::string base_;
  fs::path dir_;
  std::vector<std::string> reports_;
};

fixtures::ChildProcess* ModelDownload::server_ = nullptr;
std::string ModelDownload::base_;

}  // namespace

// The content "x" does not match the digest "0000", yet the call succeeds: a file already under
// its final name is taken as it is, without hashing.
TEST_F(ModelDownload, PresentFileIsUsedWithoutARequest) {
  std::ofstream(dir_ / "model.bin").put('x');
  // Drops the requests of earlier tests, so that the zero below speaks for this download alone.
  requests_seen();
  const auto result = download(spec("/file/1000", "0000"), dir_);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, dir_ / "model.bin");
  EXPECT_THAT(reports_, ElementsAre("AlreadyPresent"));
  EXPECT_EQ(requests_seen(), 0);
}

// The declared cases fit a step of 1/200 of the length, but at least 65,536 bytes: 10,000,000 /
// 200 is 50,000 and is raised to 65,536, while 100,000,000 / 200 gives 500,000. Without a declared
// length the step is 250,000.
TEST_F(ModelDownload, ThrottleStepsFollowTheDeclaredLength) {
  struct Case {
    std::string path;
    std::uint64_t size;
    bool declared;
    std::uint64_t step;
  };
  const Case cases[] = {
      {"/file/10000000", 10'000'000, true, 65'536},
      {"/file/100000000", 100'000'000, true, 500'000},
      {"/nolength/3000000", 3'000'000, false, 250'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto body = pattern(c.size);
    const auto result = download(spec(c.path, sha256_hex(body)), dir_ / "a" / "b");  // parents created
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // result that holds a value.
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(fs::file_size(*result), c.size);
    EXPECT_FALSE(fs::exists(dir_ / "a/b/model.part"));

    const std::string total = c.declared ? std::to_string(c.size) : "-";
    // Started, the final Progress, Verifying and Done are the least a successful download reports;
    // the indices from the end below rely on it.
    ASSERT_GE(reports_.size(), 4u);
    EXPECT_EQ(reports_.front(), "Started " + total);
    EXPECT_EQ(reports_[reports_.size() - 3], "Progress " + std::to_string(c.size) + "/" + total);
    EXPECT_EQ(reports_[reports_.size() - 2], "Verifying");
    EXPECT_EQ(reports_.back(), "Done " + sha256_hex(body));
    // Covers the throttled reports between Started and the last three. The bound is written as a
    // sum because size() is unsigned and a subtraction could wrap.
    for (std::size_t i = 1; i + 3 < reports_.size(); ++i) EXPECT_THAT(reports_[i], testing::EndsWith("/" + total));

    // Each throttled report comes at the first block that completes a step.
    std::uint64_t last = 0;
    const auto counts = throttled();
    EXPECT_FALSE(counts.empty());
    if (c.declared) {
      // With a step of 1/200 of the length no more than 200 steps fit; the raised step of the
      // 10,000,000 byte case allows at most 152.
      EXPECT_LE(counts.size(), 200u);
    }
    for (auto n : counts) {
      // The first distance is measured from zero. A report may overshoot its step by less than one
      // block of 65,536 bytes: with full blocks and a step of 500,000 it comes after eight of
      // them, at 524,288.
      EXPECT_GE(n - last, c.step);
      EXPECT_LT(n - last, c.step + 65'536);
      last = n;
    }
    fs::remove_all(dir_ / "a");
  }
}

// 1000 bytes do not complete a step, so the final Progress is the only one. An empty body still
// reports "Progress 0/0" and is still hashed.
TEST_F(ModelDownload, SmallAndEmptyBodies) {
  const auto small = download(spec("/file/1000", sha256_hex(pattern(1000))), dir_);
  ASSERT_TRUE(small.has_value());
  EXPECT_THAT(reports_, ElementsAre("Started 1000", "Progress 1000/1000", "Verifying", "Done " + sha256_hex(pattern(1000))));

  // The digest of five bytes, which an empty body cannot match, so the failure must name this
  // digest as expected and that of no data as received.
  const std::string real_digest = sha256_hex(pattern(5));
  const auto empty = download(spec("/file/0", real_digest), dir_ / "empty");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), mc::CaptureError::checksum_mismatch(real_digest, sha256_hex("")));
  EXPECT_THAT(reports_, ElementsAre("Started 0", "Progress 0/0", "Verifying"));
  // A refused body leaves neither file behind, unlike a broken-off transfer, whose part file
  // stays.
  EXPECT_FALSE(fs::exists(dir_ / "empty/model.part"));
  EXPECT_FALSE(fs::exists(dir_ / "empty/model.bin"));
}

TEST_F(ModelDownload, DigestRules) {
  const auto body = pattern(70'000);
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    bool accepted;
  };
  std::string upper = sha256_hex(body);
  // toupper needs a value in the range of unsigned char, hence the inner cast. The comparison is
  // case-sensitive, so this digest is refused although it names the same bytes.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"no digest accepts anything", std::nullopt, true},
      {"lower-case digest matches", sha256_hex(body), true},
      {"upper-case digest never matches", upper, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file the previous case installed, which would otherwise be reported as
    // AlreadyPresent; the download creates the directory again.
    fs::remove_all(dir_);
    const auto result = download(spec("/file/70000", c.expected), dir_);
    EXPECT_EQ(result.has_value(), c.accepted);
    EXPECT_EQ(reports_.back(), c.accepted ? "Done " + sha256_hex(body) : "Verifying");
    EXPECT_EQ(fs::exists(dir_ / "model.bin"), c.accepted);
    EXPECT_FALSE(fs::exists(dir_ / "model.part"));
    if (!c.accepted) {
      // Only the upper-case case is refused, so the message can be built from that digest. It
      // repeats the expected digest as given, without changing its case.
      EXPECT_EQ(result.error().to_string(), "model checksum mismatch: expected " + upper + ", got " + sha256_hex(body));
    }
  }
}

// The leftover is 300,004 bytes, far longer than the new body, so old bytes kept at the front or
// the tail would show up in the digest or the comparison.
TEST_F(ModelDownload, LeftoverPartFileIsRewritten) {
  std::ofstream(dir_ / "model.part") << pattern(300'000) << "junk";
  const auto result = download(spec("/file/1000", sha256_hex(pattern(1000))), dir_);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read_file(*result), pattern(1000));
}

// These fail before a body is accepted: nothing is reported, not even Started, and no part file
// appears. The loop can therefore reuse the directory without emptying it.
TEST_F(ModelDownload, RequestFailuresCreateNothing) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"/status/404", "404"},
      {"/status/500", "500"},
      {"/redirect/11/file/10", "redirect"},
  };
  for (const auto& c : cases) {
    const auto result = download(spec(c.path), dir_);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().kind, mc::CaptureErrorKind::ModelDownload);
    EXPECT_THAT(result.error().to_string(), StartsWith("model download failed: GET " + base_ + c.path + " failed: "));
    EXPECT_THAT(result.error().to_string(), HasSubstr(c.reason));
    EXPECT_TRUE(reports_.empty());
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  const auto unreachable = download({"m", "http://127.0.0.1:1/x", "model.bin", std::nullopt}, dir_);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_THAT(unreachable.error().message, StartsWith("GET http://127.0.0.1:1/x failed: "));

  // Ten redirects are still followed; the eleven in the table above are one too many.
  const auto ten = download(spec("/redirect/10/file/10", sha256_hex(pattern(10))), dir_);
  EXPECT_TRUE(ten.has_value()) << ten.error().to_string();
}

// The body breaks off (the connection closes early, the server stops sending, or it closes right
// after its headers): a read failure, and the part file stays for the next attempt to resume.
TEST_F(ModelDownload, BodyFailuresLeaveThePartFile) {
  mc::DownloadOptions quick;
  // Bounds the wait in the /stall case, where the connection stays open and only the timeout ends
  // the transfer.
  quick.stall_timeout = std::chrono::seconds(2);
  struct Case {
    std::string path;
    std::string started;
  };
  const Case cases[] = {
      {"/short/200000", "Started 200000"},
      {"/stall/200000", "Started 200000"},
      {"/headers/5000", "Started 5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The part file of the previous case would otherwise satisfy the existence check below.
    fs::remove_all(dir_);
    const auto result = download(spec(c.path), dir_, quick);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().to_string(), StartsWith("model download failed: read failed: "));
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.front(), c.started);
    EXPECT_THAT(reports_, testing::Not(testing::Contains("Verifying")));
    EXPECT_TRUE(fs::exists(dir_ / "model.part"));
    EXPECT_FALSE(fs::exists(dir_ / "model.bin"));
  }
}

// A server that stops sending fails the download on the download's own measure of silence, never
// before it and with the time in the message. (How close to it, on an idle machine: download_bench,
// BM_SilenceNoticed; libcurl's own low-speed check averaged and gave up seconds late.)
TEST_F(ModelDownload, SilenceIsMeasuredToTheSecond) {
  struct Case {
    std::string path;
    std::string message;
  };
  // The two paths fall silent at different stages: /stall after its headers, which is a read
  // failure, and /silent before any, which fails the GET itself.
  const Case cases[] = {
      {"/stall/200000", "read failed: no data received for 3 s"},
      {"/silent", "GET " + base_ + "/silent failed: no data received for 3 s"},
  };
  mc::DownloadOptions options;
  options.stall_timeout = std::chrono::seconds(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(dir_);
    const auto begin = std::chrono::steady_clock::now();
    const auto result = download(spec(c.path), dir_, options);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    // Only the lower bound is checked, because a loaded machine can delay the end by any amount.
    // The steady clock keeps changes of the system time out of the measurement.
    EXPECT_GE(elapsed, 3.0);
  }
}

// Two callers on one directory, as two application instances (processes) or two jobs (threads)
// may be. The first one's transfer is slow, so the second one starts while it runs.
class ConcurrentDownload : public ModelDownload, public testing::WithParamInterface<bool> {
 protected:
  // Runs `first` beside the test, in a thread or a child process, and returns once it has
  // reported Started; `finish` waits for it and tells whether it succeeded.
  struct Running {
    // Call it once: it reaps the child or takes the value out of the future, and neither can be
    // done twice.
    std::function<bool()> finish;
  };
  Running start_first(const mc::ModelSpec& s) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    // The specification and directory are captured by value, since the download outlives this
    // function. Its reports are not added to reports_, which the test's own download fills at the
    // same time.
    const auto run = [s, dir = dir_, ready_fd = ready[1]] {
      bool told = false;
      const auto result = mc::ensure_model_downloaded(s, dir, [&](mc::DownloadProgress p) {
        // One byte is enough to wake the waiting test; told keeps further reports from writing
        // more.
        if (!told && std::holds_alternative<mc::DownloadProgress::Started>(p.value)) {
          told = ::write(ready_fd, "s", 1) == 1;
        }
      });
      ::close(ready_fd);
      return result.has_value();
    };
    Running running;
    if (GetParam()) {
      const pid_t child = ::fork();
      // _exit ends the child without returning into the test or running exit handlers and
      // destructors that belong to the parent. The exit code carries the outcome back.
      if (child == 0) ::_exit(run() ? 0 : 1);
      running.finish = [child] {
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      };
    } else {
      // The async policy starts the thread at once; a deferred call would leave the read below
      // waiting. The shared pointer is there because std::function needs a copyable target and a
      // future can only be moved.
      auto outcome = std::make_shared<std::future<bool>>(std::async(std::launch::async, run));
      running.finish = [outcome] { return outcome->get(); };
    }
    // After a fork the parent holds its own copy of the write end and must close it, so that the
    // read sees end of file if the child finishes without reporting Started. A thread shares the
    // descriptor and closes it itself, so closing it here would break its signal.
    if (GetParam()) ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the first download never started";
    ::close(ready[0]);
    return running;
  }
};

TEST_P(ConcurrentDownload, TheSecondCallerWaitsAndFindsTheFile) {
  const auto body = pattern(400'000);
  auto first = start_first(spec("/slow/400000", sha256_hex(body)));
  // The first caller has reported Started, so its request is already counted; this discards it and
  // leaves zero unless the second caller asks as well.
  requests_seen();
  const auto second = download(spec("/slow/400000", sha256_hex(body)), dir_);
  EXPECT_TRUE(first.finish());
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_THAT(reports_, ElementsAre("AlreadyPresent"));
  EXPECT_EQ(requests_seen(), 0);
  EXPECT_EQ(read_file(dir_ / "model.bin"), body);
  EXPECT_FALSE(fs::exists(dir_ / "model.part"));
}

// The second caller gets through only once the first has given up, then makes a transfer of its
// own. The digest and the comparison show that nothing of the broken half spoils the result.
TEST_P(ConcurrentDownload, AFirstCallerThatFailsHalfwayLeavesTheWayFree) {
  const auto body = pattern(400'000);
  auto first = start_first(spec("/slowshort/400000", sha256_hex(body)));
  const auto second = download(spec("/file/400000", sha256_hex(body)), dir_);
  EXPECT_FALSE(first.finish());
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(reports_.front(), "Started 400000");
  EXPECT_EQ(reports_.back(), "Done " + sha256_hex(body));
  EXPECT_EQ(read_file(dir_ / "model.bin"), body);
}

// The value chooses between std::async (false) and fork (true); the generated name also becomes
// part of the test's directory.
INSTANTIATE_TEST_SUITE_P(ThreadsAndProcesses, ConcurrentDownload, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Processes" : "Threads"; });

// Models download on threads nobody joins, which may end after the exiting process has cleaned
// OpenSSL up: a thread's OpenSSL state must be gone with its download by then, or it leaks. The
// sanitizer build's leak check turns such a leak into the exit code of a child whose first digest
// is the download's (a digest's first use is what leaves state in its thread), as in a process of
// its own under ctest.
TEST_F(ModelDownload, AThreadEndingAfterOpensslsCleanUpLeavesNothingBehind) {
  constexpr int kDownloadFailed = 2;  // the leak check exits with 1
  // Carries no digest on purpose: computing one with sha256_hex would use OpenSSL in this process
  // before the fork, and the child's first digest would no longer be the download's.
  const auto s = spec("/file/100000");
  const pid_t child = ::fork();
  if (child == 0) {
    std::promise<bool> downloaded;
    std::promise<void> process_exiting;
    std::thread loader([&] {
      downloaded.set_value(mc::ensure_model_downloaded(s, dir_, [](mc::DownloadProgress) {}).has_value());
      // Holds the thread open after its download until the main thread has cleaned OpenSSL up,
      // which fixes the order this test is about.
      process_exiting.get_future().wait();
    });
    const bool ok = downloaded.get_future().get();
    OPENSSL_cleanup();  // as the exiting process does while the thread still runs
    process_exiting.set_value();
    loader.join();
    // Uses exit rather than _exit because the leak check runs from the exit handlers. The thread
    // is joined first, so whatever its ending fails to release is already lost by then.
    std::exit(ok ? 0 : kDownloadFailed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked before the general comparison, so that a failed download is not reported as a leak.
  EXPECT_NE(WEXITSTATUS(status), kDownloadFailed) << "the download failed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "OpenSSL's thread state was left behind";
}

TEST_F(ModelDownload, FileSystemFailures) {
  // The directory lies under a regular file.
  std::ofstream(dir_ / "plain").put('x');
  // A regular file stands where a parent directory is needed, so creating the directories fails
  // before any request matters.
  const auto no_dir = download(spec("/file/10"), dir_ / "plain" / "models");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().message, "could not create " + mc::quote_path(dir_ / "plain/models") + ": Not a directory");

  // The temporary path is taken by a directory.
  fs::create_directories(dir_ / "taken/model.part");
  const auto no_part = download(spec("/file/10"), dir_ / "taken");
  ASSERT_FALSE(no_part.has_value());
  EXPECT_EQ(no_part.error().message, "could not create " + mc::quote_path(dir_ / "taken/model.part") + ": Is a directory");
  // Started is present because the part file is opened only after the server has answered.
  EXPECT_THAT(reports_, ElementsAre("Started 10"));

  // Writes that fail: the temporary file is a link to a full disk.
  fs::create_directories(dir_ / "full");
  // Opening /dev/full through the link succeeds and writing to it fails with "No space left on
  // device", which reaches the write error without filling a disk.
  fs::create_symlink("/dev/full", dir_ / "full/model.part");
  const auto full = download(spec("/file/1000"), dir_ / "full");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message, "write failed: No space left on device");
}

// Only the chosen transcriber's model is fetched, after the detector's, with its digest checked.
TEST_F(ModelDownload, CaptureModelsComeVadFirstAndSilently) {
  struct Case {
    mc::Transcriber transcriber;
    const char* url_variable;
    const char* digest_variable;
    const char* file_name;
    const char* other_file_name;
  };
  const Case cases[] = {
      {mc::Transcriber::Whisper, "BREVORA_WHISPER_MODEL_URL", "BREVORA_WHISPER_MODEL_SHA256",
       "ggml-large-v3-turbo-q5_0.bin", "ggml-parakeet-tdt-0.6b-v3-q8_0.bin"},
      {mc::Transcriber::Parakeet, "BREVORA_PARAKEET_MODEL_URL", "BREVORA_PARAKEET_MODEL_SHA256",
       "ggml-parakeet-tdt-0.6b-v3-q8_0.bin", "ggml-large-v3-turbo-q5_0.bin"},
  };
  const auto vad_body = pattern(2000), model_body = pattern(3000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("BREVORA_VAD_MODEL_URL", (base_ + "/file/2000").c_str(), 1);
    ::setenv("BREVORA_VAD_MODEL_SHA256", sha256_hex(vad_body).c_str(), 1);
    ::setenv(c.url_variable, (base_ + "/file/3000").c_str(), 1);
    ::setenv(c.digest_variable, std::string(64, 'a').c_str(), 1);
    reports_.clear();
    // The digest of 64 times "a" has the right length but belongs to no body served here, so the
    // transcriber's model arrives and is refused.
    const auto refused = mc::ensure_capture_models(dir_, c.transcriber, [this](mc::DownloadProgress p) { reports_.push_back(describe(p)); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, mc::CaptureErrorKind::ChecksumMismatch);
    EXPECT_FALSE(fs::exists(dir_ / c.file_name));

    ::setenv(c.digest_variable, sha256_hex(model_body).c_str(), 1);
    reports_.clear();
    const auto paths = mc::ensure_capture_models(dir_, c.transcriber, [this](mc::DownloadProgress p) { reports_.push_back(describe(p)); });
    // Done before the assertion below, which would leave the test on failure and let these
    // variables reach later tests.
    for (const char* v : {"BREVORA_VAD_MODEL_URL", "BREVORA_VAD_MODEL_SHA256", c.url_variable, c.digest_variable})
      ::unsetenv(v);
    ASSERT_TRUE(paths.has_value()) << paths.error().to_string();
    EXPECT_EQ(paths->vad, dir_ / "ggml-silero-v6.2.0.bin");
    EXPECT_EQ(paths->transcription, dir_ / c.file_name);
    EXPECT_EQ(read_file(paths->vad), vad_body);
    EXPECT_EQ(read_file(paths->transcription), model_body);
    EXPECT_FALSE(fs::exists(dir_ / c.other_file_name));
    // The exact list shows that the detector's model is handled without reports: either an
    // AlreadyPresent or a "Started 2000" for it would break the match.
    EXPECT_THAT(reports_, ElementsAre("Started 3000", "Progress 3000/3000", "Verifying", "Done " + sha256_hex(model_body)));
  }
}

// Name, file name and digest describe one exact model and change together when it is replaced.
// Only the end of the address is compared, so the host may change without touching this test.
TEST(ModelSpecs, BuiltInDescriptions) {
  const auto whisper = mc::whisper_model_spec();
  EXPECT_EQ(whisper.name, "large-v3-turbo-q5_0");
  EXPECT_EQ(whisper.file_name, "ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(whisper.sha256, "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2");
  EXPECT_THAT(whisper.url, testing::EndsWith("/ggml-large-v3-turbo-q5_0.bin"));
  const auto parakeet = mc::parakeet_model_spec();
  EXPECT_EQ(parakeet.name, "parakeet-tdt-0.6b-v3-q8_0");
  EXPECT_EQ(parakeet.file_name, "ggml-parakeet-tdt-0.6b-v3-q8_0.bin");
  EXPECT_EQ(parakeet.sha256, "4d64e9e96c2792186d072fde0034df0ad670cf680a2f53069052ead827fd600e");
  EXPECT_THAT(parakeet.url, testing::EndsWith("/ggml-parakeet-tdt-0.6b-v3-q8_0.bin"));
  const auto vad = mc::vad_model_spec();
  EXPECT_EQ(vad.name, "silero-v6.2.0");
  EXPECT_EQ(vad.sha256, "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987");
}

TEST(ModelDownloadHttps, SelfSignedServerTrustedThroughCaFile) {
  const fs::path dir = fs::temp_directory_path() / ("brevora-https-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The certificate names the server's IP address as subjectAltName because the client checks the
  // address it connects to against it. The key has no passphrase, so the server can start
  // unattended.
  ASSERT_EQ(fixtures::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                  "-addext subjectAltName=IP:127.0.0.1 -keyout " + (dir / "key.pem").string() +
                                  " -out " + (dir / "cert.pem").string() + " 2>/dev/null"),
            0);
  fixtures::ChildProcess server({"python3", kServerScript, "--cert", (dir / "cert.pem").string(), "--key",
                                 (dir / "key.pem").string()});
  const std::string url = "https://127.0.0.1:" + server.read_line() + "/file/5000";
  const mc::ModelSpec s{"m", url, "model.bin", sha256_hex(pattern(5000))};
  const auto noop = [](mc::DownloadProgress) {};

  // Without the certificate file the connection is refused before any response, hence a GET
  // failure. The two attempts use separate directories, so the second cannot succeed by finding a
  // file from the first.
  const auto untrusted = mc::ensure_model_downloaded(s, dir / "a", noop);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error().message, StartsWith("GET " + url + " failed: "));

  mc::DownloadOptions trusted;
  trusted.ca_file = dir / "cert.pem";
  const auto ok = mc::ensure_model_downloaded(s, dir / "b", noop, trusted);
  EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
  fs::remove_all(dir);
}

TEST(ToHex, Table) {
  std::string digest_hex;
  for (int i = 0; i < 32; ++i) digest_hex += "ab";
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, ""},
      {{0x00, 0x0f, 0xa0, 0xff}, "000fa0ff"},
      {std::vector<std::uint8_t>(32, 0xab), digest_hex},
  };
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(mc::to_hex(bytes), hex);
}

TEST(QuotePath, EscapesQuotesBackslashesAndControls) {
  // Letters outside ASCII stay as they are; newline and tab have short escapes, and another
  // control character becomes its hex code in braces. The \x01 must stay last in its literal, as a
  // hex digit after it would be read as part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b c/ü.bin", "\"/a/b c/ü.bin\""},
      {"/a\"b", "\"/a\\\"b\""},
      {"/a\\b", "\"/a\\\\b\""},
      {"/a\nb\tc\x01", "\"/a\\nb\\tc\\u{1}\""},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(mc::quote_path(path), quoted);
}
