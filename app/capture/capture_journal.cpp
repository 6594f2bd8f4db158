/*
 * Keeps a capture's transcript on disk as lines of JSON and reads it back after a crash. The write
 * side goes through a Writer, which holds the journal's mutex for its lifetime: begin or resume
 * makes the journal active, append and finish build lines, and queue passes them to write_queued,
 * the one place that writes them to the file. whole_size_ marks the end of the last flushed line,
 * so every write starts there and every failure cuts back to there. The read side splits the file
 * at its newlines, checks each line in parse_lines, and renames a file it can't accept.
 */
#include "capture_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "json_input.h"
#include "kept_audio.h"
#include "utc_stamp.h"

namespace app {
namespace {

using nlohmann::json;

std::string iso_utc(std::chrono::system_clock::time_point when) { return utc_stamp(when, "%Y-%m-%dT%H:%M:%S"); }

// One value becomes exactly one line: the dump is compact and escapes newlines inside strings, so
// the '\n' added here is the only raw one, and read can split on it. Invalid UTF-8 in a text is
// replaced rather than thrown on.
std::string line_of(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
}

// Strict on purpose of the caller: one missing or mistyped field gives nullopt, and parse_lines
// then rejects the whole journal. Times must be non-negative integers, so -1 and 3.5 both fail.
std::optional<mc::TranscriptSegment> segment_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto channel = value.find("channel");
  const auto start = value.find("startMs");
  const auto end = value.find("endMs");
  const auto text = value.find("text");
  if (channel == value.end() || start == value.end() || end == value.end() || text == value.end()) return std::nullopt;
  if (!start->is_number_unsigned() || !end->is_number_unsigned() || !text->is_string()) return std::nullopt;
  mc::TranscriptSegment segment;
  // A channel that isn't a string equals neither name and ends in the same nullopt.
  if (*channel == mc::json_name(mc::Channel::Me)) segment.channel = mc::Channel::Me;
  else if (*channel == mc::json_name(mc::Channel::Others)) segment.channel = mc::Channel::Others;
  else return std::nullopt;
  segment.start_ms = start->get<std::uint64_t>();
  segment.end_ms = end->get<std::uint64_t>();
  segment.text = text->get<std::string>();
  // The speaker may be absent, but if the key is there it must hold a string.
  if (const auto speaker = value.find("speaker"); speaker != value.end()) {
    if (!speaker->is_string()) return std::nullopt;
    segment.speaker = speaker->get<std::string>();
  }
  return segment;
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Both members empty means the journal had no whole line. A capture with its end line is still
// returned, with `ended` set; restore is what filters it out.
struct Parsed {
  std::optional<JournaledCapture> capture;  // absent: the capture ended cleanly
  std::string error;                        // set: unreadable
};

// Reads the whole lines of a journal.
Parsed parse_lines(const std::vector<std::string>& lines) {
  Parsed parsed;
  const auto unreadable = [&](std::size_t index, const std::string& why) {
    parsed.error = "line " + std::to_string(index + 1) + ": " + why;
    parsed.capture.reset();
    return parsed;
  };
  JournaledCapture capture;
  bool ended = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (ended) return unreadable(i, "a line after the end");
    if (!check_json_nesting(lines[i])) return unreadable(i, "nested too deeply");
    // With exceptions off, a syntax error yields a discarded value, which is no object and so
    // fails the next check.
    const json value = json::parse(lines[i], nullptr, false);
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) return unreadable(i, "not a journal line");
    const auto& type = value["type"].get_ref<const std::string&>();
    if (i == 0) {
      if (type != "capture") return unreadable(i, "the journal does not begin with its capture");
      // A missing id reads the same as a null one: a capture without a channel.
      const auto channel = value.value("channelId", json());
      if (!channel.is_null() && !channel.is_string()) return unreadable(i, "the channel id is no text");
      if (channel.is_string()) capture.channel_id = channel.get<std::string>();
      capture.started_at = value.value("startedAt", std::string());
      // A name that fails the check is no error: `audio` stays empty and the segments are still
      // restored.
      const auto audio = value.value("audio", json());
      // Only a plain folder name: the journal never points outside the audio folder.
      if (audio.is_string() && is_plain_name(audio.get<std::string>())) capture.audio = audio.get<std::string>();
    } else if (type == "segment") {
      auto segment = segment_of(value.value("segment", json()));
      if (!segment) return unreadable(i, "not a transcript segment");
      capture.segments.push_back(std::move(*segment));
    } else if (type == "end") {
      ended = true;
    } else {
      return unreadable(i, "unknown line type " + type);
    }
  }
  capture.ended = ended;
  if (!lines.empty()) parsed.capture = std::move(capture);
  return parsed;
}

// "capture-journal.unreadable-20261217T194641.jsonl", with a number added if that exists.
std::filesystem::path aside_name(const std::filesystem::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  const auto base = file.stem().string() + ".unreadable-" + stamp;
  auto candidate = file.parent_path() / (base + file.extension().string());
  // A rename would replace an existing file, so taken names are skipped: a second journal set
  // aside within the same second ends in "-2", a third in "-3".
  for (int n = 2; std::filesystem::exists(candidate); ++n)
    candidate = file.parent_path() / (base + "-" + std::to_string(n) + file.extension().string());
  return candidate;
}

}  // namespace

// Takes the largest end, not the last one, since nothing here requires segments to be ordered by
// end: ends of 3500, 9000 and 7000 give 9000. No segments give 0.
std::uint64_t JournaledCapture::elapsed_ms() const {
  std::uint64_t end = 0;
  for (const auto& segment : segments) end = std::max(end, segment.end_ms);
  return end;
}

CaptureJournal::CaptureJournal(std::filesystem::path file, Flush flush)
    : file_(std::move(file)), flush_(flush ? std::move(flush) : Flush(::fdatasync)) {}

CaptureJournal::~CaptureJournal() { close_file(); }

void CaptureJournal::Writer::begin(const std::optional<std::string>& channel_id,
                                   std::chrono::system_clock::time_point started, const std::string& audio) {
  auto& journal = *journal_;
  // Returning before active_ is set keeps a journal without a file inert: queue then drops every
  // line.
  if (journal.file_.empty()) return;
  // Must come before the unlink and the first queue: with fd_ still open, the new capture's lines
  // would go to the previous capture's file. It also drops lines the previous capture never got
  // out.
  journal.close_file();
  // Unlinked, not emptied: a capture still to be finished keeps its journal in its audio folder.
  ::unlink(journal.file_.c_str());
  journal.active_ = true;
  nlohmann::ordered_json line;
  line["type"] = "capture";
  line["channelId"] = channel_id ? nlohmann::ordered_json(*channel_id) : nullptr;
  line["startedAt"] = iso_utc(started);
  if (!audio.empty()) line["audio"] = audio;
  // This write creates the file, so it has to precede link_into, which needs an open journal to
  // link.
  journal.queue(line_of(line));
  if (!audio.empty()) journal.link_into(journal.file_.parent_path() / kAudioFolderName / audio);
}

// A hard link gives the same file a second name, so lines appended later show up in the folder
// too, and unlinking the main name in the next begin leaves this one intact.
void CaptureJournal::link_into(const std::filesystem::path& folder) {
  if (fd_ < 0) return;  // said already; the capture is finished only while this is the last journal
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  // link() refuses a name that exists, so an older link is removed first.
  const auto link = folder / kFolderJournalName;
  ::unlink(link.c_str());
  if (ec || ::link(file_.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "[journal] could not link %s into %s: %s\n", file_.c_str(), folder.c_str(),
                 ec ? ec.message().c_str() : std::strerror(errno));
    return;
  }
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void CaptureJournal::Writer::resume() {
  auto& journal = *journal_;
  if (journal.file_.empty()) return;
  journal.close_file();
  // Active only if the open succeeded. begin can stay active after a failed open and retry, but a
  // retry from write_queued opens with O_TRUNC, which here would wipe the restored lines.
  journal.active_ = journal.open_file(true);
}

void CaptureJournal::Writer::append(const mc::TranscriptSegment& segment) {
  nlohmann::ordered_json line;
  line["type"] = "segment";
  line["segment"] = mc::to_json(segment);
  journal_->queue(line_of(line));
}

bool CaptureJournal::Writer::finish(std::uint64_t elapsed_ms) {
  if (journal_->file_.empty()) return true;  // nothing is kept, nothing waits for it
  nlohmann::ordered_json line;
  line["type"] = "end";
  line["elapsedMs"] = elapsed_ms;
  journal_->queue(line_of(line));
  // What could not be written stays out: the journal then reads as a capture that did not end.
  const bool written = journal_->active_ && journal_->queued_.empty();
  // Closing resets active_ and queued_, so `written` has to be worked out before it.
  journal_->close_file();
  return written;
}

void CaptureJournal::Writer::leave_unfinished() { journal_->close_file(); }

// Earlier lines that failed are still in queued_, so the new one goes behind them: if "A" failed,
// queueing "B" writes "A" and "B" together, in order.
void CaptureJournal::queue(const std::string& line) {
  if (!active_) return;
  queued_ += line;
  write_queued();
}

bool CaptureJournal::open_file(bool resuming) {
  if (fd_ >= 0) return true;
  // A file beyond the size limit must fail the write, not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  const auto directory = file_.parent_path();
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  // Transcripts are private.
  ::chmod(directory.c_str(), 0700);
  // O_TRUNC is left out when resuming, to keep the old lines. The mode given here counts only for
  // a newly created file; the fchmod below covers one that already existed.
  fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | (resuming ? 0 : O_TRUNC) | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    fail("open", errno);
    return false;
  }
  ::fchmod(fd_, 0600);
  whole_size_ = 0;
  if (resuming) {
    // After the last whole line: a torn one (the crash came in mid-write) is cut off.
    std::string text(static_cast<std::size_t>(std::max<off_t>(0, ::lseek(fd_, 0, SEEK_END))), '\0');
    if (::pread(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
      whole_size_ = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    // With "A\nB\nCC" on disk the last newline is at offset 3, so whole_size_ is 4, the two torn
    // bytes go, and the next line is written from offset 4.
    if (::ftruncate(fd_, static_cast<off_t>(whole_size_)) != 0) {
      fail("cut", errno);
      return false;
    }
  }
  // The new name itself survives a crash.
  if (const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void CaptureJournal::write_queued() {
  if (queued_.empty() || !open_file()) return;
  std::size_t done = 0;
  while (done < queued_.size()) {
    // Writes at an explicit offset, so a retry overwrites from the same place. With whole_size_ at
    // 100 and 50 bytes queued, a first write of 30 is followed by one of 20 at offset 130.
    const auto written = ::pwrite(fd_, queued_.data() + done, queued_.size() - done,
                                  static_cast<off_t>(whole_size_ + done));
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as a full disk.
    if (written <= 0) return fail("write", written < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(written);
  }
  if (flush_(fd_) != 0) return fail("flush", errno);
  // Moves only after the flush succeeded. Until then a failure cuts back to the old size, and the
  // full queue is written again next time.
  whole_size_ += queued_.size();
  queued_.clear();
  if (!last_failure_.empty()) {
    std::fprintf(stderr, "[journal] writing %s again\n", file_.c_str());
    last_failure_.clear();
  }
}

// Takes the error as a value because the ftruncate may change errno. A file that never opened has
// nothing to cut.
void CaptureJournal::fail(const std::string& what, int error) {
  // No part of a line stays behind as if it were whole.
  if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(whole_size_)) != 0) {}
  const auto message = "[journal] could not " + what + " " + file_.string() + ": " + std::strerror(error) +
                       "; the capture goes on, the next segment tries again";
  // Only an identical message is held back: a full disk is logged once over ten segments, but a
  // different step or error is logged again.
  if (message == last_failure_) return;
  std::fprintf(stderr, "%s\n", message.c_str());
  last_failure_ = message;
}

// Safe to repeat. last_failure_ is kept, so the same failure in the next capture isn't logged a
// second time.
void CaptureJournal::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  active_ = false;
  queued_.clear();
}

std::optional<JournaledCapture> CaptureJournal::restore() {
  auto capture = read();
  if (!capture || capture->ended) return std::nullopt;
  std::fprintf(stderr, "[journal] restored %zu segments of the capture started %s (channel %s), which did not end cleanly\n",
               capture->segments.size(), capture->started_at.c_str(),
               capture->channel_id ? capture->channel_id->c_str() : "none");
  return capture;
}

std::optional<JournaledCapture> CaptureJournal::read() {
  if (file_.empty()) return std::nullopt;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();

  std::vector<std::string> lines;
  std::size_t begin = 0;
  // Only text ended by a newline counts as a line: "A\nB" yields "A" and leaves begin at 2, with
  // "B" as the torn rest. The file itself isn't changed here; resume cuts it.
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    lines.push_back(text.substr(begin, end - begin));
  if (begin < text.size())
    std::fprintf(stderr, "[journal] dropped a torn last line of %s (%zu bytes): the crash came while it was written\n",
                 file_.c_str(), text.size() - begin);

  auto parsed = parse_lines(lines);
  if (!parsed.error.empty()) {
    const auto aside = aside_name(file_);
    std::error_code renamed;
    std::filesystem::rename(file_, aside, renamed);
    std::fprintf(stderr, "[journal] %s is unreadable (%s): %s; starting with an empty record\n", file_.c_str(),
                 parsed.error.c_str(),
                 renamed ? ("could not keep it aside: " + renamed.message()).c_str() : ("kept as " + aside.string()).c_str());
    return std::nullopt;
  }
  return std::move(parsed.capture);
}

}  // namespace app
