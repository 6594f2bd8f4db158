// When the note-taker offers itself: scripted streams of the audio server against the clock.
#include <gtest/gtest.h>

#include "capture/meeting_detector.h"

namespace mc = meeting_capture;
using app::MeetingDetector;
using app::MeetingOffer;
using Status = mc::CaptureStatus;

namespace {

// A stream of `application`'s process 100 (or another).
mc::RecordingStream call(std::uint32_t index, const std::string& application, const std::string& process = "100") {
  // Name and id are the same text and all flags keep their defaults, so a case changes only what
  // it is about. With the default process, two calls of one application look like two streams of
  // one process; "200" makes a second process.
  return {.index = index, .application = application, .application_id = application, .process_id = process};
}

// Takes the stream by value, so the caller's own stays unflagged; the pointer to member lets one
// helper set any of the bool fields.
mc::RecordingStream flagged(mc::RecordingStream stream, bool mc::RecordingStream::*flag) {
  stream.*flag = true;
  return stream;
}

// `streams` is everything open at that moment, not a change since the last step: an empty list
// means that all streams have closed. Several expected offers must stand in order of application,
// because the test sorts the actual ones that way.
struct Step {
  int at_ms;
  std::vector<mc::RecordingStream> streams;
  Status status;
  std::vector<MeetingOffer> offers;  // expected at this step
};

}  // namespace

namespace app {
// Has to stay in namespace app: GoogleTest finds PrintTo through the namespace of the printed
// type.
void PrintTo(const MeetingOffer& offer, std::ostream* out) {
  *out << (offer.kind == MeetingOffer::Kind::Start ? "start " : "stop ") << offer.application;
}
}  // namespace app

namespace {

MeetingOffer start(const std::string& application) { return {MeetingOffer::Kind::Start, application}; }
MeetingOffer stop(const std::string& application) { return {MeetingOffer::Kind::Stop, application}; }

}  // namespace

// Each case plays its steps through one detector and compares the offers after every step, so an
// empty list checks silence as strictly as a filled one checks an offer.
TEST(MeetingDetector, OffersOncePerCallAndNeverForWhatIsNoCall) {
  using S = mc::RecordingStream;
  const auto monitor = flagged(call(3, "Recorder"), &S::from_monitor);
  const auto own = flagged(call(4, "Brevora"), &S::own);
  const auto meter = flagged(call(5, "Meter"), &S::level_meter);
  // No flag is set on this one, so the detector has to recognise the volume control by how the
  // stream describes itself.
  const auto pavucontrol = S{.index = 6, .application = "Volume Control", .application_id = "org.PulseAudio.pavucontrol"};
  const auto loopback = flagged(call(8, ""), &S::from_module);
  const auto paused = flagged(call(9, "Slack"), &S::corked);
  // Same application and process as call(1, "Zoom"), but corked and with another index. It has to
  // keep a known call alive, while the corked Slack stream above must not begin one.
  const auto muted = flagged(call(10, "Zoom"), &S::corked);
  const auto idle = Status::Idle;
  // Times sit close to the limits. A stream first seen at 0 gives nothing at 1900 and its offer at
  // 2000. When the last stream is gone at 12000, 21900 (9.9 s) is still silent, 22000 (10 s)
  // offers the stop, and 40000 does not repeat it. A gap from 3000 to 7000 continues the call, but
  // one from 3000 to 14000 starts a new one, offered 2 s later at 16000.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a call is offered after 2 s, once",
       {{0, {call(1, "Zoom")}, idle, {}}, {1900, {call(1, "Zoom")}, idle, {}}, {2000, {call(1, "Zoom")}, idle, {start("Zoom")}},
        {9000, {call(1, "Zoom")}, idle, {}}}},
      {"a recording of 1 s counts for nothing",
       {{0, {call(1, "Zoom")}, idle, {}}, {1000, {}, idle, {}}, {5000, {}, idle, {}}}},
      {"no monitor, no Brevora, no level meter, no volume control, no server module, no paused stream",
       {{0, {monitor, own, meter, pavucontrol, loopback, paused}, idle, {}},
        {5000, {monitor, own, meter, pavucontrol, loopback, paused}, idle, {}}}},
      {"a stream reopened after 0.2 s is the same call",
       {{0, {call(1, "Zoom")}, idle, {}}, {2000, {call(1, "Zoom")}, idle, {start("Zoom")}}, {2100, {}, idle, {}},
        {2300, {call(2, "Zoom")}, idle, {}}, {2500, {}, idle, {}}, {2700, {call(3, "Zoom")}, idle, {}},
        {9000, {call(3, "Zoom")}, idle, {}}}},
      {"the audio server's restart is the same call",
       {{0, {call(1, "Zoom")}, idle, {}}, {2000, {call(1, "Zoom")}, idle, {start("Zoom")}}, {3000, {}, idle, {}},
        {7000, {call(1, "Zoom")}, idle, {}}, {12000, {call(1, "Zoom")}, idle, {}}}},
      {"a call back after more than 10 s is a new call",
       {{0, {call(1, "Zoom")}, idle, {}}, {2000, {call(1, "Zoom")}, idle, {start("Zoom")}}, {3000, {}, idle, {}},
        {13000, {}, idle, {}}, {14000, {call(4, "Zoom")}, idle, {}}, {16000, {call(4, "Zoom")}, idle, {start("Zoom")}}}},
      {"another process of the same application is another call, offered as one",
       {{0, {call(1, "Zoom")}, idle, {}}, {2000, {call(1, "Zoom")}, idle, {start("Zoom")}},
        {3000, {call(1, "Zoom"), call(2, "Zoom", "200")}, idle, {}}, {6000, {call(1, "Zoom"), call(2, "Zoom", "200")}, idle, {}}}},
      {"a second stream of the same call",
       {{0, {call(1, "Zoom")}, idle, {}}, {2000, {call(1, "Zoom")}, idle, {start("Zoom")}},
        {3000, {call(1, "Zoom"), call(2, "Zoom")}, idle, {}}, {6000, {call(1, "Zoom"), call(2, "Zoom")}, idle, {}}}},
      {"two calls of two applications",
       {{0, {call(1, "Zoom"), call(2, "Teams")}, idle, {}}, {2000, {call(1, "Zoom"), call(2, "Teams")}, idle, {start("Teams"), start("Zoom")}}}},
      {"nothing while a capture starts or runs, nor for its call afterwards",
       {{0, {call(1, "Zoom")}, Status::Starting, {}}, {3000, {call(1, "Zoom")}, Status::Recording, {}},
        {5000, {call(1, "Zoom")}, Status::Finalizing, {}}, {6000, {call(1, "Zoom")}, idle, {}}}},
      {"the offer to stop 10 s after the call's last stream closed, not before",
       {{0, {call(1, "Zoom")}, idle, {}}, {2000, {call(1, "Zoom")}, idle, {start("Zoom")}},
        {3000, {call(1, "Zoom")}, Status::Recording, {}}, {8000, {call(1, "Zoom"), call(2, "Zoom")}, Status::Recording, {}},
        {9000, {call(2, "Zoom")}, Status::Recording, {}}, {10000, {call(2, "Zoom")}, Status::Recording, {}},
        {12000, {}, Status::Recording, {}},
        {21900, {}, Status::Recording, {}}, {22000, {}, Status::Recording, {stop("Zoom")}}, {40000, {}, Status::Recording, {}}}},
      {"a call that comes back within 10 s is no end",
       {{0, {call(1, "Zoom")}, Status::Recording, {}}, {3000, {call(1, "Zoom")}, Status::Recording, {}},
        {4000, {}, Status::Recording, {}}, {8000, {call(7, "Zoom")}, Status::Recording, {}},
        {16000, {call(7, "Zoom")}, Status::Recording, {}}, {30000, {call(7, "Zoom")}, Status::Recording, {}}}},
      {"a call closed at 4 s and reopened at 12.5 s goes on",
       {{0, {call(1, "Zoom")}, Status::Recording, {}}, {3000, {call(1, "Zoom")}, Status::Recording, {}},
        {4000, {}, Status::Recording, {}}, {12500, {call(5, "Zoom")}, Status::Recording, {}},
        {14000, {call(5, "Zoom")}, Status::Recording, {}}, {30000, {call(5, "Zoom")}, Status::Recording, {}}}},
      {"a microphone paused on mute keeps the call going",
       {{0, {call(1, "Zoom")}, Status::Recording, {}}, {3000, {call(1, "Zoom")}, Status::Recording, {}},
        {4000, {muted}, Status::Recording, {}}, {30000, {muted}, Status::Recording, {}}}},
      {"a capture without a call is never offered to stop",
       {{0, {}, Status::Recording, {}}, {60000, {}, Status::Recording, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A detector remembers calls and offers between steps, so each case needs a new one.
    MeetingDetector detector;
    // Time is only passed in, never waited for, so a step at 40000 costs nothing and the limits
    // can be tested to the millisecond.
    const auto origin = MeetingDetector::Clock::time_point{};
    for (const auto& step : c.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at_ms) + " ms");
      const auto now = origin + std::chrono::milliseconds(step.at_ms);
      // The streams go in before the poll, and both get the same time, so an offer due at this
      // step is expected at this step and not at the next.
      detector.update(step.streams, now);
      auto offers = detector.poll(step.status, now);
      // The table does not test the order of offers that fall due together; sorting puts Teams
      // before Zoom whichever the detector returns first.
      std::sort(offers.begin(), offers.end(), [](const auto& a, const auto& b) { return a.application < b.application; });
      EXPECT_EQ(offers, step.offers);
    }
  }
}
