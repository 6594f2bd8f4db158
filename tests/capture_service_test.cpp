#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "capture/capture_control.h"
#include "capture/capture_events.h"
#include "capture/capture_journal.h"
#include "capture/capture_setup.h"
#include "capture/commands.h"
#include "capture/kept_audio.h"
#include "capture/permission_state.h"
#include "meeting_capture/spool.h"
#include "support/audio_fixtures.h"
#include "support/downloaded_models.h"
#include "support/process.h"
#include "support/recording_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "support/tool_transcript.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

std::shared_ptr<fixtures::RecordingApp> make_app() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::make_shared<fixtures::RecordingApp>(fs::path(BREVORA_TEST_WORK_DIR) /
                                                  (std::string(info->test_suite_name()) + "." + info->name()));
}

// An app whose start will succeed: permissions stored, models in place.
std::shared_ptr<fixtures::RecordingApp> ready_app() {
  auto app = make_app();
  app->store_permissions(R"({"systemAudioGranted":true})");
  app->install_models();
  return app;
}

std::string status_of(const fixtures::RecordedEvent& e) { return e.payload["status"].get<std::string>(); }

// Lists the statuses in the order they were sent since the app was created, so a repeated status
// stays visible as a repeat.
std::vector<std::string> statuses(fixtures::RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events(app::kStatusEvent)) out.push_back(status_of(e));
  return out;
}

// The audio is synthesised once, on first use, and shared by reference. Initialising a function's
// static is thread-safe, so the stress test may call this from a worker thread.
const std::vector<float>& speech() {
  static const auto s = [] {
    auto audio = fixtures::german_speech("Wir beginnen mit dem Bericht aus der Entwicklung.");
    // Silence after the words gives the utterance an end of its own, so a segment can be completed
    // while the capture still records. Several tests wait for a segment before they stop.
    audio.resize(audio.size() + 16000, 0.0f);
    return audio;
  }();
  return s;
}

}  // namespace

// Comparing the dumped text fixes the order of the keys too, and that absent values are sent as
// null instead of being left out.
TEST(CaptureState, InitialSnapshot) {
  app::CaptureManager manager;
  const auto state = app::get_capture_state(manager);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(app::to_json(*state).dump(), R"({"status":"idle","channelId":null,"elapsedMs":null,"segments":[],"error":null})");
}

// Leaving a locked section by an exception marks the record unusable. Later reads must report that
// instead of passing on a record that may be half changed.
TEST(CaptureState, UnusableLockIsSurfaced) {
  app::CaptureManager manager;
  try {
    // The guard lives inside the try block, so it is destroyed while the exception unwinds.
    // Throwing after its scope had ended would not exercise this case.
    auto record = manager.lock();
    (*record)->status = mc::CaptureStatus::Recording;
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(app::get_capture_state(manager).error(), "capture state mutex poisoned");
}

TEST(CaptureService, StartRecordStopDrainToIdle) {
  auto app = ready_app();
  const auto started = app::start_capture(*app, *app->manager, "abc");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->status, mc::CaptureStatus::Recording);
  EXPECT_EQ(started->channel_id, "abc");
  EXPECT_EQ(statuses(*app), (std::vector<std::string>{"starting", "recording"}));
  ASSERT_TRUE(app->wait_for(app::kProgressEvent, 1));  // the model comes while the capture records
  const auto progress = app->events(app::kProgressEvent);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload.dump(), R"({"model":"large-v3-turbo-q5_0","downloadedBytes":0,"totalBytes":null,"done":true})");

  app->sources->play(mc::Channel::Me, speech());
  ASSERT_TRUE(app->wait_for(app::kSegmentEvent, 1));
  std::this_thread::sleep_for(1100ms);
  const auto live = app::get_capture_state(*app->manager);
  EXPECT_GE(*live->elapsed_ms, 1000u);

  const auto stopped = app::stop_capture(*app, *app->manager);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_NE(stopped->status, mc::CaptureStatus::Recording);
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));
  const auto all = statuses(*app);
  // In the order the record changed: the stop's own status before either channel's end.
  EXPECT_EQ(all, (std::vector<std::string>{"starting", "recording", "finalizing", "finalizing", "idle"}));

  const auto final_state = app::get_capture_state(*app->manager);
  EXPECT_EQ(final_state->status, mc::CaptureStatus::Idle);
  EXPECT_EQ(final_state->channel_id, "abc");
  EXPECT_EQ(final_state->error, std::nullopt);
  EXPECT_EQ(final_state->elapsed_ms, stopped->elapsed_ms);
  EXPECT_EQ(final_state->segments.size(), app->events(app::kSegmentEvent).size());
  EXPECT_EQ(final_state->segments.front().text, "Satz 1");
  EXPECT_EQ(app->tray_refreshes(), 5);
  EXPECT_EQ(app->menu_refreshes(), 5);

  // A second stop changes nothing.
  EXPECT_EQ(app::stop_capture(*app, *app->manager).error(), "capture not running");
  EXPECT_EQ(statuses(*app).size(), 5u);
}

TEST(CaptureService, EchoCancellationFollowsTheEnvironment) {
  const std::pair<const char*, const char*> cases[] = {{nullptr, "on"}, {"1", "on"}, {"0", "off"}};
  for (const auto& [value, state] : cases) {
    SCOPED_TRACE(value ? value : "unset");
    if (value) ::setenv("BREVORA_ECHO_CANCEL", value, 1);
    else ::unsetenv("BREVORA_ECHO_CANCEL");
    auto app = ready_app();
    testing::internal::CaptureStderr();
    const auto started = app::start_capture(*app, *app->manager, std::nullopt);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_THAT(log, HasSubstr(std::string("[pipeline] echo cancellation ") + state + "\n"));
    ASSERT_TRUE(app::stop_capture(*app, *app->manager).has_value());
    ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));  // idle: its audio is gone before the next case's app
  }
  ::unsetenv("BREVORA_ECHO_CANCEL");
}

TEST(CaptureService, FailedStarts) {
  struct Case {
    const char* name;
    std::function<void(fixtures::RecordingApp&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no permission stored", [](fixtures::RecordingApp& a) { a.install_models(); }, app::kPermissionsMissing},
      {"microphone denied",
       [](fixtures::RecordingApp& a) {
         a.store_permissions(R"({"systemAudioGranted":true})");
         a.mic.set(mc::MicrophoneStatus::Denied);
       },
       app::kPermissionsMissing},
      {"unreadable permission file", [](fixtures::RecordingApp& a) { a.store_permissions("{}"); },
       "Konnte Permission-Status nicht auswerten: "},
      {"no data directory", [](fixtures::RecordingApp& a) { a.data_dir_error = "kein Verzeichnis"; },
       "Konnte App-Datenverzeichnis nicht ermitteln: kein Verzeichnis"},
      {"no microphone",
       [](fixtures::RecordingApp& a) {
         a.store_permissions(R"({"systemAudioGranted":true})");
         a.install_models();
         a.sources->mic_failure = mc::CaptureError::no_default_input_device();
       },
       "no default input device found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_app();
    c.arrange(*app);
    const auto result = app::start_capture(*app, *app->manager, "abc");
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), StartsWith(c.message));
    EXPECT_EQ(statuses(*app), (std::vector<std::string>{"starting", "error"}));
    const auto state = app::get_capture_state(*app->manager);
    EXPECT_EQ(state->status, mc::CaptureStatus::Error);
    EXPECT_EQ(state->error, result.error());
    EXPECT_EQ(state->channel_id, "abc");
    EXPECT_TRUE(state->segments.empty());
    EXPECT_EQ(state->elapsed_ms, std::nullopt);
    EXPECT_EQ(app->sources->running, 0);
    if (c.message == app::kPermissionsMissing) {
      EXPECT_TRUE(app->events(app::kProgressEvent).empty());
    }
  }
}

// Both starts succeed but only one builds a pipeline: the later one is answered with the state of
// the capture already under way.
TEST(CaptureService, OneStartAtATimeAndStopWhileStarting) {
  auto app = ready_app();
  std::expected<app::CaptureStateDto, std::string> first, second;
  std::thread a([&] { first = app::start_capture(*app, *app->manager, std::nullopt); });
  // The second start comes while the first is still starting.
  while (app->events(app::kStatusEvent).empty()) std::this_thread::sleep_for(1ms);
  // A capture that is still starting does not count as running. The stop is refused, and it does
  // not cancel the start either, as the first result below shows.
  EXPECT_EQ(app::stop_capture(*app, *app->manager).error(), "capture not running");
  second = app::start_capture(*app, *app->manager, std::nullopt);
  a.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->status, mc::CaptureStatus::Recording);
  // The second answer may say starting or recording, depending on how far the first start had got,
  // so only an error is ruled out.
  EXPECT_NE(second->status, mc::CaptureStatus::Error);
  EXPECT_EQ(app->pipeline_starts, 1);
  // Two running sources are one capture: one for the microphone and one for the other
  // participants. A second pipeline would have raised this number.
  EXPECT_EQ(app->sources->running, 2);
  EXPECT_EQ(first->channel_id, std::nullopt);
  ASSERT_TRUE(app::stop_capture(*app, *app->manager).has_value());
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));
}

// A page stops a meeting while its last segments are being transcribed and starts the next at
// once: the new start waits until the first meeting is idle, with every one of its segments in its
// final status and none in the next meeting's.
TEST(CaptureService, AStartDuringFinalizingWaitsForThePreviousCapture) {
  auto app = ready_app();
  const auto file = app->data_dir / app::kJournalFileName;
  // The manager is replaced before the start, because the record and the journal file belong to
  // it.
  app->manager = std::make_shared<app::CaptureManager>(file);
  std::promise<void> gate;
  // Shared, because more than one transcription may wait on the same gate. Until the promise is
  // fulfilled the old capture cannot finish its segments, which holds it in finalizing for as long
  // as the test needs.
  app->transcriber_gate = gate.get_future().share();
  ASSERT_TRUE(app::start_capture(*app, *app->manager, "old"));
  app->sources->play(mc::Channel::Me, speech());
  app->sources->play(mc::Channel::Others, speech());
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));  // the last segments wait at the gate

  // The start blocks until the old capture is idle, so it needs a thread of its own; called here,
  // it would never return, as this thread opens the gate.
  auto second = std::async(std::launch::async, [&] { return app::start_capture(*app, *app->manager, "new"); });
  // A timeout is the expected result: the start is still waiting after half a second.
  EXPECT_EQ(second.wait_for(500ms), std::future_status::timeout) << "started while the old capture was finalizing";
  gate.set_value();
  const auto started = second.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, mc::CaptureStatus::Recording);
  // The new record begins empty, although the old segments were completed only moments before.
  EXPECT_TRUE(started->segments.empty());

  // The page: the old meeting's segments, then its idle status holding all of them, then the new one.
  const auto events = app->events();
  std::vector<nlohmann::ordered_json> old_segments;
  std::size_t at = 0;
  // Collects the old segments up to the first idle and leaves the index on that event, which the
  // checks below and the next loop build on.
  for (; at < events.size(); ++at) {
    if (events[at].name == app::kSegmentEvent) old_segments.push_back(events[at].payload);
    if (events[at].name == app::kStatusEvent && status_of(events[at]) == "idle") break;
  }
  ASSERT_LT(at, events.size()) << "the old capture never became idle";
  EXPECT_FALSE(old_segments.empty());
  EXPECT_EQ(events[at].payload["channelId"], "old");
  // Compares contents and order, so a segment that was lost, doubled or sent after the idle status
  // would show here.
  EXPECT_EQ(events[at].payload["segments"], nlohmann::ordered_json(old_segments));
  std::vector<std::string> after;
  // Steps past the old idle event first. From here on no segment may appear, since nothing has
  // been played into the new capture, and each status must name the new channel with no segments.
  for (++at; at < events.size(); ++at) {
    EXPECT_NE(events[at].name, app::kSegmentEvent) << events[at].payload.dump();
    if (events[at].name != app::kStatusEvent) continue;
    EXPECT_EQ(events[at].payload["channelId"], "new");
    EXPECT_TRUE(events[at].payload["segments"].empty());
    after.push_back(status_of(events[at]));
  }
  EXPECT_EQ(after, (std::vector<std::string>{"starting", "recording"}));
  const auto journaled = app::CaptureJournal(file).restore();
  ASSERT_TRUE(journaled);
  // Restoring yields the newest capture only; the old one ended and must not come back.
  EXPECT_EQ(journaled->channel_id, "new");
  EXPECT_TRUE(journaled->segments.empty());

  // Late deliveries naming the old capture land nowhere.
  const std::uint64_t old_capture = (*app->manager->lock())->capture_id - 1;
  // Capture numbers rise by one per start, so one less than the current number names the old
  // capture. The totals taken here show whether a late delivery sent anything.
  const auto sent = app->events().size();
  app::forward_event(*app, old_capture, mc::CaptureEvent{mc::CaptureEvent::Transcript{{mc::Channel::Others, 1, 2, "spät", std::nullopt}}});
  app::forward_event(*app, old_capture, mc::CaptureEvent{mc::CaptureEvent::ChannelFinished{mc::Channel::Me}});
  EXPECT_EQ(app->events().size(), sent);
  EXPECT_TRUE(app::get_capture_state(*app->manager)->segments.empty());
  // The late transcript must not reach the disk either, or a restore would put it into the wrong
  // meeting.
  EXPECT_TRUE(app::CaptureJournal(file).restore()->segments.empty());
  // The wait is relative because two captures share this app: five statuses from the old one and
  // two from the new make seven so far, and the stop adds three, giving ten.
  const auto statuses_sent = app->events(app::kStatusEvent).size();
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, statuses_sent + 3));
}

// The pipeline can deliver before the start has finished (audio queued while models load): such a
// segment is journaled, sent, and still in the record once it records.
TEST(CaptureService, ASegmentDeliveredWhileStartingIsKept) {
  auto app = ready_app();
  const auto file = app->data_dir / app::kJournalFileName;
  app->manager = std::make_shared<app::CaptureManager>(file);
  // The hook runs inside the start and holds it until a segment has been sent, so that segment is
  // certain to arrive before the status becomes recording.
  app->after_blocking_job = [&] {
    app->sources->play(mc::Channel::Me, speech());
    // Inside a lambda, ASSERT leaves only the lambda. The test itself notices a missing segment by
    // the check on the sent events below.
    ASSERT_TRUE(app->wait_for(app::kSegmentEvent, 1));
  };
  const auto started = app::start_capture(*app, *app->manager, "early");
  ASSERT_TRUE(started) << started.error();
  const auto sent = app->events(app::kSegmentEvent);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(started->status, mc::CaptureStatus::Recording);
  ASSERT_FALSE(started->segments.empty());
  // The same segment must appear in four places: the event, the answer to the start, the recording
  // status and the journal. If the change to recording reset the list, the page would hold a
  // segment that the record lacks.
  EXPECT_EQ(mc::to_json(started->segments.front()), sent.front().payload);
  EXPECT_EQ(app->events(app::kStatusEvent).back().payload["segments"][0], sent.front().payload);
  const auto journaled = app::CaptureJournal(file).restore();
  ASSERT_TRUE(journaled);
  ASSERT_FALSE(journaled->segments.empty());
  EXPECT_EQ(mc::to_json(journaled->segments.front()), sent.front().payload);
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));
}

// Drives the event handler directly, with the status set by hand and no pipeline, so each status
// can be tested without timing.
TEST(ForwardEvent, ChannelFinishedOutsideFinalizingChangesNothing) {
  constexpr std::uint64_t kNoCaptureYet = 0;  // the record's number before any start
  for (auto status : {mc::CaptureStatus::Idle, mc::CaptureStatus::Recording, mc::CaptureStatus::Error,
                      mc::CaptureStatus::Starting}) {
    // A fresh app for each status keeps channel ends noted in one round from counting in the next.
    auto app = make_app();
    (*app->manager->lock())->status = status;
    app::forward_event(*app, kNoCaptureYet, mc::CaptureEvent{mc::CaptureEvent::ChannelFinished{mc::Channel::Me}});
    // No event at all is expected: a repeated status would also make the page redraw for nothing.
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(app::get_capture_state(*app->manager)->status, status);
  }
  // Twice the same channel does not end finalizing.
  auto app = make_app();
  (*app->manager->lock())->status = mc::CaptureStatus::Finalizing;
  for (int i = 0; i < 2; ++i)
    app::forward_event(*app, kNoCaptureYet, mc::CaptureEvent{mc::CaptureEvent::ChannelFinished{mc::Channel::Others}});
  // Ends are tracked per channel and not counted. Two ends of Others still leave Me open, so the
  // status stays finalizing, though each delivery sends it again. Only the end of Me below leads
  // to idle.
  EXPECT_EQ(statuses(*app), (std::vector<std::string>{"finalizing", "finalizing"}));
  app::forward_event(*app, kNoCaptureYet, mc::CaptureEvent{mc::CaptureEvent::ChannelFinished{mc::Channel::Me}});
  EXPECT_EQ(statuses(*app).back(), "idle");
}

TEST(EventPayloads, LevelAndProgress) {
  EXPECT_EQ(app::level_json(mc::Channel::Others, 0.25f).dump(), R"({"channel":"others","level":0.25})");
  // 0.1f widened to double would print as 0.10000000149011612, so the level must be converted in a
  // way that keeps the short form.
  EXPECT_EQ(app::level_json(mc::Channel::Me, 0.1f).dump(), R"({"channel":"me","level":0.1})");
  // Zero keeps its decimal point and thus stays a floating-point number in the JSON.
  EXPECT_EQ(app::level_json(mc::Channel::Me, 0.0f).dump(), R"({"channel":"me","level":0.0})");
  using P = mc::DownloadProgress;
  // Only the Started and Progress steps carry sizes; Verifying falls back to zero bytes and no
  // total, without being done. Done and AlreadyPresent produce the same JSON, so the page cannot
  // tell a finished download from a model that was there before. The text held by Done is not
  // passed on.
  const std::pair<P, std::string> cases[] = {
      {P{P::Started{1000}}, R"({"model":"large-v3-turbo-q5_0","downloadedBytes":0,"totalBytes":1000,"done":false})"},
      {P{P::Started{std::nullopt}}, R"({"model":"large-v3-turbo-q5_0","downloadedBytes":0,"totalBytes":null,"done":false})"},
      {P{P::Progress{500, 1000}}, R"({"model":"large-v3-turbo-q5_0","downloadedBytes":500,"totalBytes":1000,"done":false})"},
      {P{P::Progress{500, std::nullopt}}, R"({"model":"large-v3-turbo-q5_0","downloadedBytes":500,"totalBytes":null,"done":false})"},
      {P{P::Verifying{}}, R"({"model":"large-v3-turbo-q5_0","downloadedBytes":0,"totalBytes":null,"done":false})"},
      {P{P::Done{"abc"}}, R"({"model":"large-v3-turbo-q5_0","downloadedBytes":0,"totalBytes":null,"done":true})"},
      {P{P::AlreadyPresent{}}, R"({"model":"large-v3-turbo-q5_0","downloadedBytes":0,"totalBytes":null,"done":true})"},
  };
  for (const auto& [progress, json] : cases) EXPECT_EQ(app::progress_json(progress, "large-v3-turbo-q5_0").dump(), json);
}

// The two halves of the answer have different sources: system audio comes from the stored file,
// the microphone from the system's current status.
TEST(Permissions, StoredConsentAndLiveMicrophone) {
  struct Case {
    const char* name;
    // Without a value no file is written, which differs from an empty file: the first means not
    // granted, the second is a failure.
    std::optional<std::string> file;
    mc::MicrophoneStatus microphone;
    std::string expected;  // JSON answer, or the start of the failure
  };
  // The failures come in two kinds. Bytes that are not UTF-8 are reported as a failure to read,
  // while wrong JSON, a missing key or a wrong type is a failure to evaluate. The deeply nested
  // case has 100000 brackets against a limit of 512, and must be refused with an error instead of
  // exhausting the stack.
  const std::vector<Case> cases = {
      {"no file, microphone authorized", std::nullopt, mc::MicrophoneStatus::Authorized,
       R"({"microphoneGranted":true,"systemAudioGranted":false})"},
      {"stored consent", R"({"systemAudioGranted":true})", mc::MicrophoneStatus::Authorized,
       R"({"microphoneGranted":true,"systemAudioGranted":true})"},
      {"extra keys ignored", R"({"systemAudioGranted":true,"theme":"dark"})", mc::MicrophoneStatus::Denied,
       R"({"microphoneGranted":false,"systemAudioGranted":true})"},
      {"empty object", "{}", mc::MicrophoneStatus::Authorized, "Konnte Permission-Status nicht auswerten: "},
      {"empty file", "", mc::MicrophoneStatus::Authorized, "Konnte Permission-Status nicht auswerten: "},
      {"not JSON", "ja", mc::MicrophoneStatus::Authorized, "Konnte Permission-Status nicht auswerten: "},
      {"not a boolean", R"({"systemAudioGranted":"yes"})", mc::MicrophoneStatus::Authorized,
       "Konnte Permission-Status nicht auswerten: "},
      {"not UTF-8", "{\"systemAudioGranted\":true,\"x\":\"\xff\"}", mc::MicrophoneStatus::Authorized,
       "Konnte Permission-Status nicht lesen: "},
      {"nested past the limit", "{\"systemAudioGranted\":true,\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       mc::MicrophoneStatus::Authorized, "Konnte Permission-Status nicht auswerten: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_app();
    if (c.file) app->store_permissions(*c.file);
    app->mic.set(c.microphone);
    const auto state = app::get_capture_permission_state(*app, *app->manager);
    // Success and failure are folded into one string, so a single prefix check serves both kinds
    // of case.
    const std::string answer = state ? app::to_json(*state).dump() : state.error();
    EXPECT_THAT(answer, StartsWith(c.expected));
  }
  // The file that can be read is a directory.
  auto app = make_app();
  // A directory at this path exists but cannot be read as a file. It must be reported as a failure
  // and not taken for a missing file, which would mean not granted.
  fs::create_directories(app->data_dir / "capture-permissions.json");
  EXPECT_THAT(app::get_capture_permission_state(*app, *app->manager).error(), StartsWith("Konnte Permission-Status nicht lesen: "));
}

// Checking only looks at the status; requesting may ask the user. A granted request also stores
// the system audio consent, while a refused one stores nothing.
TEST(Permissions, Requests) {
  struct Case {
    const char* name;
    mc::MicrophoneStatus microphone;
    bool answer_yes;
    bool granted;
    // Counts the requests made to the microphone. Denied and restricted count one as well, but the
    // prepared yes has no effect on them, so they stay refused.
    int prompts;
  };
  const Case cases[] = {
      {"authorized: no prompt", mc::MicrophoneStatus::Authorized, true, true, 0},
      {"prompt answered yes", mc::MicrophoneStatus::NotDetermined, true, true, 1},
      {"prompt answered no", mc::MicrophoneStatus::NotDetermined, false, false, 1},
      {"denied", mc::MicrophoneStatus::Denied, true, false, 1},
      {"restricted", mc::MicrophoneStatus::Restricted, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_app();
    app->mic.set(c.microphone, c.answer_yes);
    // Runs before the request so that the count below also covers it: in the unanswered cases the
    // total is one, hence checking did not ask.
    EXPECT_EQ(app::check_microphone_permission(*app), mc::to_string(c.microphone));
    const auto result = app::request_microphone_permission(*app, *app->manager);
    EXPECT_EQ(app->mic.requests(), c.prompts);
    const auto file = app->data_dir / "capture-permissions.json";
    if (c.granted) {
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(*result);
      std::ifstream in(file);
      // Only the system audio consent is written. The microphone is left out because its status is
      // read anew each time, and a stored copy could go stale.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"systemAudioGranted":true})");
      EXPECT_EQ(app::check_microphone_permission(*app), "authorized");
    } else {
      EXPECT_EQ(result.error(), "Mikrofonzugriff wurde nicht erteilt.");
      // With no file stored, the state falls back to not granted for system audio too.
      EXPECT_FALSE(fs::exists(file));
      const auto state = app::get_capture_permission_state(*app, *app->manager);
      EXPECT_EQ(app::to_json(*state).dump(), R"({"microphoneGranted":false,"systemAudioGranted":false})");
    }
  }
  // A stored false withdraws the consent at the next read.
  auto app = make_app();
  // The consent is given in this run first, so the false written next has to win over it.
  ASSERT_TRUE(app::request_capture_permissions(*app, *app->manager).has_value());
  app->store_permissions(R"({"systemAudioGranted":false})");
  EXPECT_FALSE(app::get_capture_permission_state(*app, *app->manager)->system_audio_granted);
}

// The consent cannot be stored (the name of the file it is written to first is taken by a
// directory): the request fails with the system's reason and replaces no file, and the consent
// holds for this run.
TEST(Permissions, AConsentThatCannotBeStored) {
  auto app = make_app();
  const auto file = app->data_dir / "capture-permissions.json";
  // This also creates the data folder, so the write fails because of the blocked name and not for
  // want of a folder.
  fs::create_directories(app->data_dir / "capture-permissions.json.tmp");
  const auto result = app::request_capture_permissions(*app, *app->manager);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith("Konnte Permission-Status nicht speichern: "));
  // The final name is still free. A program that reads it sees no consent instead of a partly
  // written one.
  EXPECT_FALSE(fs::exists(file));
  const auto state = app::get_capture_permission_state(*app, *app->manager);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(app::to_json(*state).dump(), R"({"microphoneGranted":true,"systemAudioGranted":true})");
}

// Commands are called by name with JSON arguments, as the page would. Refusals come back as errors
// in the result.
TEST(Commands, ArgumentsAnswersAndRefusals) {
  auto app = ready_app();
  EXPECT_EQ(app::run_command(*app, "get_capture_state", nullptr)->dump(),
            R"({"status":"idle","channelId":null,"elapsedMs":null,"segments":[],"error":null})");
  EXPECT_EQ(app::run_command(*app, "check_microphone_permission", nullptr)->dump(), R"("authorized")");
  // A command with nothing to return answers JSON null, which is a success and not a missing
  // result.
  EXPECT_EQ(app::run_command(*app, "open_scratchpad", nullptr)->dump(), "null");
  EXPECT_EQ(app->scratchpad_opened, 1);
  EXPECT_EQ(app::run_command(*app, "stop_capture", nullptr).error(), "capture not running");
  // A number is not accepted as a channel. The count below shows that it was refused before a
  // pipeline was started.
  EXPECT_FALSE(app::run_command(*app, "start_capture", {{"channelId", 5}}).has_value());
  EXPECT_EQ(app->pipeline_starts, 0);
  EXPECT_FALSE(app::run_command(*app, "no_such_command", nullptr).has_value());

  // No arguments, an empty object and an explicit null all mean the same: a capture without a
  // channel.
  for (const auto& args : {nlohmann::json(nullptr), nlohmann::json::object(), nlohmann::json{{"channelId", nullptr}}}) {
    const auto started = app::run_command(*app, "start_capture", args);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ((*started)["channelId"], nullptr);
    // The next round starts right after this stop without waiting for idle. That works because a
    // start waits for the previous capture to finish draining.
    ASSERT_TRUE(app::run_command(*app, "stop_capture", nullptr).has_value());
  }
  const auto named = app::run_command(*app, "start_capture", {{"channelId", "abc"}});
  EXPECT_EQ((*named)["channelId"], "abc");
  ASSERT_TRUE(app::run_command(*app, "stop_capture", nullptr).has_value());
  EXPECT_EQ(app::run_command(*app, "request_microphone_permission", nullptr)->dump(), "true");

  std::vector<std::string> names;
  for (const auto& c : app::capture_commands()) names.push_back(std::string(c.name) + (c.asynchronous ? " async" : ""));
  // Compares the order as well as the names and the asynchronous marks, so adding, moving or
  // re-marking a command means updating this list.
  EXPECT_THAT(names, testing::ElementsAre("start_capture async", "stop_capture", "get_capture_state",
                                          "get_capture_permission_state", "request_capture_permissions async",
                                          "request_microphone_permission async", "check_microphone_permission",
                                          "open_scratchpad"));
}

// Results are ignored while the threads run, since refusals are normal when stops and starts
// cross. What counts is the state after everything has come to rest.
TEST(CaptureService, ConcurrentCommandsEndConsistent) {
  auto app = ready_app();
  std::atomic<bool> done = false;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Four rounds bound the length of the test: the other two threads loop until this one sets the
    // flag.
    for (int i = 0; i < 4; ++i) {
      (void)app::start_capture(*app, *app->manager, "stress");
      app->sources->play(mc::Channel::Others, speech());
      (void)app::stop_capture(*app, *app->manager);
    }
    done = true;
  });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      // Each helper also starts and stops captures, so the audio played by the first thread may
      // reach a capture it did not start, or none.
      while (!done) {
        (void)app::get_capture_state(*app->manager);
        (void)app::get_capture_permission_state(*app, *app->manager);
        (void)app::stop_capture(*app, *app->manager);
        (void)app::start_capture(*app, *app->manager, std::nullopt);
      }
    });
  for (auto& t : threads) t.join();
  (void)app::stop_capture(*app, *app->manager);
  // Every capture drains: the record ends idle with no pipeline.
  for (int i = 0; i < 600; ++i) {
    // Polls up to 600 times at 100 ms, about a minute, as queued speech may still have to be
    // transcribed. If the time runs out, the checks below fail instead of the test hanging.
    if (app::get_capture_state(*app->manager)->status == mc::CaptureStatus::Idle) break;
    std::this_thread::sleep_for(100ms);
  }
  auto record = app->manager->lock();
  EXPECT_EQ((*record)->status, mc::CaptureStatus::Idle);
  // An idle record must also have let go of its capture; otherwise its pipeline would outlive the
  // meeting.
  EXPECT_FALSE((*record)->capture.has_value());
}

// Through the capture service: every segment the page was sent is on the disk by then, and a
// capture that ran to idle leaves nothing to restore.
TEST(CaptureService, EverySegmentIsJournaledBeforeThePageHasIt) {
  auto app = ready_app();
  const auto file = app->data_dir / app::kJournalFileName;
  app->manager = std::make_shared<app::CaptureManager>(file);
  ASSERT_TRUE(app::start_capture(*app, *app->manager, "abc"));

  app->sources->play(mc::Channel::Me, speech());
  app->sources->play(mc::Channel::Others, speech());
  ASSERT_TRUE(app->wait_for(app::kSegmentEvent, 2));
  // The sent events are copied before the journal is read. In the other order, a segment arriving
  // in between would be sent but absent from the restored list, and the test would fail without
  // cause.
  const auto sent = app->events(app::kSegmentEvent);
  const auto journaled = app::CaptureJournal(file).restore();
  ASSERT_TRUE(journaled);
  EXPECT_EQ(journaled->channel_id, "abc");
  // The journal may be ahead of the page, as a segment is written first and sent second. So it
  // must hold at least as many, and its first entries must equal the sent ones in order.
  ASSERT_GE(journaled->segments.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(mc::to_json(journaled->segments[i]), sent[i].payload);

  ASSERT_TRUE(app::stop_capture(*app, *app->manager));
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));
  EXPECT_EQ(app->events(app::kStatusEvent).back().payload["status"], "idle");
  // The file remains after a finished capture, but its end entry tells restore that nothing was
  // interrupted.
  EXPECT_FALSE(app::CaptureJournal(file).restore());
  std::ifstream journal(file);
  std::string last_line;
  // Keeps overwriting until the file ends, which leaves the final entry.
  for (std::string line; std::getline(journal, line);) last_line = line;
  EXPECT_THAT(last_line, StartsWith(R"({"type":"end","elapsedMs":)"));
}

namespace {

// Every stretch of audio is the same voice.
class OneVoice final : public mc::SpeakerEmbedder {
 public:
  // Identical vectors for any input make all voices match, so the other side of the meeting can
  // only ever get one label.
  mc::Result<std::vector<float>> embed(std::span<const float>) override { return std::vector<float>{1.0f, 0.0f}; }
};

using fixtures::ScopedEnv;

}  // namespace

// Labels are an addition: a speaker model that cannot be fetched or loaded is one "model:failed"
// event and the capture records on without labels; one that loads labels every segment.
TEST(CaptureService, SpeakerLabelsAndTheirModelsFailures) {
  struct Case {
    const char* name;
    const char* url;           // where the speaker model is fetched from
    bool present;              // a file lies in the models folder already
    const char* failure;       // the "model:failed" event's error, or none
  };
  const Case cases[] = {
      {"loaded", "http://127.0.0.1:9/never-asked", true, nullptr},
      {"download fails", "http://127.0.0.1:9/voxceleb_resnet34_LM.onnx", false, "model download failed: "},
      {"file does not load", "http://127.0.0.1:9/never-asked", true, "speaker model error: "},
  };
  const ScopedEnv on("BREVORA_SPEAKERS", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv url("BREVORA_SPEAKER_MODEL_URL", c.url);
    auto app = ready_app();
    const auto model = app->data_dir / "models" / "voxceleb_resnet34_LM.onnx";
    fs::remove(model);
    if (c.present) std::ofstream(model) << "not a network";
    if (!c.failure || std::string_view(c.failure) != "speaker model error: ")
      app->load_speaker_embedder = [](const fs::path&) -> mc::Result<std::unique_ptr<mc::SpeakerEmbedder>> {
        return std::make_unique<OneVoice>();
      };
    const auto started = app::start_capture(*app, *app->manager, std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->status, mc::CaptureStatus::Recording);
    app->sources->play(mc::Channel::Me, speech());
    app->sources->play(mc::Channel::Others, speech());
    ASSERT_TRUE(app->wait_for(app::kSegmentEvent, 2));
    if (c.failure) {
      ASSERT_TRUE(app->wait_for(app::kModelFailedEvent, 1));
    }
    const auto failed = app->events(app::kModelFailedEvent);
    if (c.failure) {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].payload["model"], "wespeaker-voxceleb-resnet34-LM");
      EXPECT_THAT(failed[0].payload["error"].get<std::string>(), StartsWith(c.failure));
    } else {
      EXPECT_TRUE(failed.empty());
    }
    ASSERT_TRUE(app::stop_capture(*app, *app->manager).has_value());
    ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));  // idle: its audio is gone before the next case's app
    for (const auto& segment : app->events(app::kSegmentEvent)) {
      if (c.failure) {
        EXPECT_FALSE(segment.payload.contains("speaker")) << segment.payload.dump();
      } else {
        EXPECT_EQ(segment.payload["speaker"], segment.payload["channel"] == "me" ? "me" : "others-1");
      }
    }
  }
}

// A meeting cut off before its audio was transcribed (here: its transcriber held at a gate when the
// process went away, as after a kill or a quit past its limit): at the next start its record is
// restored and finished from its spool. The segments land in the journal, the record and the page,
// the journal gets its end line, and the audio goes once the transcript is complete.
TEST(CaptureService, ACutOffMeetingIsFinishedFromItsAudioAtTheNextStart) {
  auto app = ready_app();
  const auto journal = app->data_dir / app::kJournalFileName;
  app->manager = std::make_shared<app::CaptureManager>(journal);
  std::promise<void> gate;
  app->transcriber_gate = gate.get_future().share();
  ASSERT_TRUE(app::start_capture(*app, *app->manager, "cut-off"));
  app->sources->play(mc::Channel::Others, speech());
  app->sources->play(mc::Channel::Others, speech());
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));  // the audio is spooled; nothing is transcribed
  const auto audio = app->data_dir / "audio";
  ASSERT_EQ(std::distance(fs::directory_iterator(audio), fs::directory_iterator()), 1);

  // The next start of Brevora, on the same data (its transcribers are not held).
  app->transcriber_gate.reset();
  auto next = std::make_shared<app::CaptureManager>(journal);
  app::restore_from_journal(*next);
  app::finish_cut_off_capture(*app, *next);

  const auto state = app::get_capture_state(*next);
  EXPECT_EQ(state->status, mc::CaptureStatus::Idle);
  EXPECT_EQ(state->channel_id, "cut-off");
  ASSERT_GE(state->segments.size(), 2u) << "both sentences";
  EXPECT_LT(state->segments[0].start_ms, state->segments[1].start_ms);
  const auto sent = app->events(app::kSegmentEvent);
  for (const auto& segment : state->segments)
    EXPECT_TRUE(std::ranges::any_of(sent, [&](const auto& e) { return e.payload == mc::to_json(segment); }))
        << "the page has " << mc::to_json(segment).dump();
  std::ifstream in(journal);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  EXPECT_THAT(last, HasSubstr(R"("type":"end")"));
  EXPECT_TRUE(fs::is_empty(audio)) << "the audio goes once the transcript is complete";
  app::CaptureManager after_that(journal);
  app::restore_from_journal(after_that);
  EXPECT_TRUE(app::get_capture_state(after_that)->segments.empty()) << "nothing left to restore";

  gate.set_value();
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));
}

// A slow disk (here a flush held until the test lets it go): while a segment's journal line waits
// for the disk, the record's readers (the page's get_capture_state, the window's checks) answer at
// once, and the page gets the segment only once it is on the disk. (They once waited out every
// flush, and a slow disk froze the window at every segment.)
TEST(CaptureService, ReadersOfTheRecordNeverWaitOnTheJournalsFlush) {
  auto app = ready_app();
  std::promise<void> disk;
  const auto slow = disk.get_future().share();
  std::atomic<int> flushes = 0;
  app->manager = std::make_shared<app::CaptureManager>(app->data_dir / app::kJournalFileName, [&, slow](int fd) {
    if (++flushes > 1) slow.wait();  // the capture's first line goes through
    return ::fdatasync(fd);
  });
  ASSERT_TRUE(app::start_capture(*app, *app->manager, "slow-disk"));
  app->sources->play(mc::Channel::Others, speech());
  for (int i = 0; i < 60000 && flushes < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(flushes, 2) << "a segment's line waits for the disk";

  auto state = std::async(std::launch::async, [&] { return app::get_capture_state(*app->manager); });
  ASSERT_EQ(state.wait_for(60s), std::future_status::ready) << "the record's reader waited for the disk";
  EXPECT_EQ(state.get()->status, mc::CaptureStatus::Recording);
  EXPECT_TRUE(app->events(app::kSegmentEvent).empty()) << "the page had the segment before the disk";

  disk.set_value();
  ASSERT_TRUE(app->wait_for(app::kSegmentEvent, 1));
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));
  EXPECT_EQ(app::get_capture_state(*app->manager)->segments.size(), app->events(app::kSegmentEvent).size());
}

// The transcription model cannot be fetched at first (its server has no such file yet): the capture
// records on, the page hears why, and once the file can be fetched the speech said meanwhile is
// transcribed, nothing of it lost.
TEST(CaptureService, ATranscriptionModelThatFailsThenArrivesLosesNothing) {
  auto app = ready_app();
  fs::remove(app->data_dir / "models" / "ggml-large-v3-turbo-q5_0.bin");
  const fixtures::TempDir served("brevora-served-models");
  fixtures::ChildProcess server({"python3", BREVORA_TESTS_DIR "/support/download_server.py", "--root", served.path().string()});
  const ScopedEnv url("BREVORA_WHISPER_MODEL_URL", "http://127.0.0.1:" + server.read_line() + "/files/whisper.bin");
  const ScopedEnv digest("BREVORA_WHISPER_MODEL_SHA256", "");
  const auto started = app::start_capture(*app, *app->manager, "no-model-yet");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->status, mc::CaptureStatus::Recording);
  app->sources->play(mc::Channel::Others, speech());
  ASSERT_TRUE(app->wait_for(app::kModelFailedEvent, 1));
  const auto failed = app->events(app::kModelFailedEvent).front().payload;
  EXPECT_EQ(failed["model"], "large-v3-turbo-q5_0");
  EXPECT_THAT(failed["error"].get<std::string>(), StartsWith("model download failed: "));
  EXPECT_TRUE(app->events(app::kSegmentEvent).empty());

  fs::copy_file(fixtures::tiny_whisper_model(), served.path() / "whisper.bin");
  ASSERT_TRUE(app->wait_for(app::kSegmentEvent, 1));
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));
  const auto state = app::get_capture_state(*app->manager);
  EXPECT_EQ(state->status, mc::CaptureStatus::Idle);
  ASSERT_FALSE(state->segments.empty()) << "the sentence said before the model came";
  EXPECT_EQ(state->segments.front().text, "Satz 1");
  const std::uint64_t spoken_ms = speech().size() / 16 - 1000;  // the sentence, without its pause
  EXPECT_GT(state->segments.back().end_ms, spoken_ms - 500) << "the sentence to its end";
  EXPECT_EQ(state->segments.size(), app->events(app::kSegmentEvent).size());
}

// A speaker model whose server answers and then sends nothing (a firewall that drops the traffic):
// both starts record at once and their segments come, unlabelled, while the download still hangs.
TEST(CaptureService, AStalledSpeakerModelHoldsNoStartUp) {
  const fixtures::TempDir served("brevora-served-models");
  std::optional<fixtures::ChildProcess> server;
  server.emplace(std::vector<std::string>{"python3", BREVORA_TESTS_DIR "/support/download_server.py", "--root",
                                          served.path().string()});
  const ScopedEnv on("BREVORA_SPEAKERS", "1");
  const ScopedEnv url("BREVORA_SPEAKER_MODEL_URL", "http://127.0.0.1:" + server->read_line() + "/stall/30000000");
  auto app = ready_app();
  fs::remove(app->data_dir / "models" / "voxceleb_resnet34_LM.onnx");
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    const auto asked = std::chrono::steady_clock::now();
    const auto started = app::start_capture(*app, *app->manager, std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->status, mc::CaptureStatus::Recording);
    std::printf("start %d: recording %.0f ms after the request\n", start,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    app->sources->play(mc::Channel::Others, speech());
    ASSERT_TRUE(app->wait_for(app::kSegmentEvent, static_cast<std::size_t>(start)));
    ASSERT_TRUE(app::stop_capture(*app, *app->manager));
    ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5u * static_cast<std::size_t>(start)));
    EXPECT_EQ(app::get_capture_state(*app->manager)->status, mc::CaptureStatus::Idle);
  }
  EXPECT_TRUE(app->events(app::kModelFailedEvent).empty()) << "the download was still hanging";
  for (const auto& segment : app->events(app::kSegmentEvent)) EXPECT_FALSE(segment.payload.contains("speaker"));
  // The server goes away: both captures' fetches end, each with its event, before the test does.
  server.reset();
  EXPECT_TRUE(app->wait_for(app::kModelFailedEvent, 2, 60s));
}

namespace {

// Looks again every 10 ms until `done` holds or `limit` passes; whether it holds.
template <typename Done>
bool eventually(Done done, std::chrono::seconds limit = 120s) {
  for (const auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool no_audio_left(const fs::path& data_dir) {
  std::error_code ec;
  return fs::is_empty(data_dir / "audio", ec) || !fs::exists(data_dir / "audio", ec);
}

// The statuses the page was sent for the capture of `channel_id`.
std::vector<nlohmann::ordered_json> statuses_of(fixtures::RecordingApp& app, const std::string& channel_id) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : app.events(app::kStatusEvent))
    if (e.payload["channelId"] == channel_id) out.push_back(e.payload);
  return out;
}

// The page's events from B's first status to B's idle one hold B's alone: every segment is B's.
void expect_only_b_while_b_runs(fixtures::RecordingApp& app, const std::string& b, mc::Channel b_channel) {
  const auto events = app.events();
  auto at = std::ranges::find_if(events, [&](const auto& e) { return e.name == app::kStatusEvent && e.payload["channelId"] == b; });
  ASSERT_NE(at, events.end());
  for (; at != events.end(); ++at) {
    if (at->name == app::kSegmentEvent) EXPECT_EQ(at->payload["channel"], mc::json_name(b_channel)) << at->payload.dump();
    if (at->name == app::kStatusEvent) {
      EXPECT_EQ(at->payload["channelId"], b) << "another capture's status while B ran";
      for (const auto& segment : at->payload["segments"]) EXPECT_EQ(segment["channel"], mc::json_name(b_channel));
      if (at->payload["status"] == "idle") break;
    }
  }
}

}  // namespace

// The disk takes no more lines once the capture has stopped (a full disk, say): the journal's end
// line is not there, so the audio stays beside the journal, to be finished from. (The audio was
// deleted before the end line was written: a failed write or a kill in between left a record
// marked incomplete with no audio.)
TEST(CaptureService, TheAudioGoesOnlyOnceTheJournalsEndLineIsOnTheDisk) {
  auto app = ready_app();
  std::atomic<bool> disk_full = false;
  const auto journal = app->data_dir / app::kJournalFileName;
  app->manager = std::make_shared<app::CaptureManager>(journal, [&](int fd) {
    if (!disk_full) return ::fdatasync(fd);
    errno = ENOSPC;
    return -1;
  });
  ASSERT_TRUE(app::start_capture(*app, *app->manager, "full-disk"));
  app->sources->play(mc::Channel::Others, speech());
  ASSERT_TRUE(app->wait_for(app::kSegmentEvent, 1));
  disk_full = true;
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));
  EXPECT_EQ(app::get_capture_state(*app->manager)->status, mc::CaptureStatus::Idle);
  const auto unfinished = app::CaptureJournal(journal).restore();
  ASSERT_TRUE(unfinished) << "the end line reached the disk";
  EXPECT_EQ(unfinished->channel_id, "full-disk");
  const auto folder = app->data_dir / "audio" / unfinished->audio;
  EXPECT_TRUE(fs::exists(folder / "others.flac")) << "the audio the transcript is finished from";
  EXPECT_TRUE(fs::exists(folder / app::kFolderJournalName)) << "and its journal beside it";
}

// A meeting cut off (its process went away), restored at the next start and still being finished
// from its audio when the user starts the next meeting: the finishing goes on beside the new
// capture into the old meeting's own journal, the page sees only the new meeting while it runs,
// then the old one whole once it is complete, and no audio is left behind. (The new start emptied
// the one journal there was: the finishing dropped what it found, and the old audio stayed.)
TEST(CaptureService, ANewMeetingWhileACutOffOneIsFinishedMixesWithNeither) {
  // The first run: its transcribers never get through; the audio and the journal are on the disk.
  auto first = ready_app();
  const auto journal = first->data_dir / app::kJournalFileName;
  first->manager = std::make_shared<app::CaptureManager>(journal);
  std::promise<void> first_gate;
  first->transcriber_gate = first_gate.get_future().share();
  ASSERT_TRUE(app::start_capture(*first, *first->manager, "a"));
  first->sources->play(mc::Channel::Others, speech());
  first->sources->play(mc::Channel::Others, speech());
  ASSERT_TRUE(app::stop_capture(*first, *first->manager));

  // The next run, on the same data (moved, as the first run's threads still hold theirs): its
  // finishing is held until the new meeting records.
  auto app = std::make_shared<fixtures::RecordingApp>(first->data_dir.string() + ".next-run");
  fs::rename(first->data_dir, app->data_dir);
  const auto journal_now = app->data_dir / app::kJournalFileName;
  app->manager = std::make_shared<app::CaptureManager>(journal_now);
  app::restore_from_journal(*app->manager);
  ASSERT_EQ(app::get_capture_state(*app->manager)->channel_id, "a");
  std::promise<void> finishing_gate;
  app->transcriber_gate = finishing_gate.get_future().share();
  auto finishing = std::async(std::launch::async, [&] { app::finish_cut_off_capture(*app, *app->manager); });
  ASSERT_TRUE(eventually([&] { return app->pipeline_starts == 1; })) << "the finishing never began";
  app->transcriber_gate.reset();

  const auto started = app::start_capture(*app, *app->manager, "b");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->segments.empty());
  app->sources->play(mc::Channel::Me, speech());
  ASSERT_TRUE(app->wait_for(app::kSegmentEvent, 1));
  finishing_gate.set_value();  // the old meeting is finished while the new one records
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));
  ASSERT_EQ(finishing.wait_for(120s), std::future_status::ready);

  expect_only_b_while_b_runs(*app, "b", mc::Channel::Me);
  const auto b = statuses_of(*app, "b");
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.back()["status"], "idle");
  EXPECT_FALSE(b.back()["segments"].empty());
  const auto a = statuses_of(*app, "a");
  ASSERT_FALSE(a.empty()) << "the page never saw the old meeting whole";
  EXPECT_EQ(a.back()["status"], "idle");
  ASSERT_GE(a.back()["segments"].size(), 2u) << "both sentences";
  for (const auto& segment : a.back()["segments"]) EXPECT_EQ(segment["channel"], "others");
  EXPECT_EQ(app::get_capture_state(*app->manager)->channel_id, "a");
  const auto b_journal = app::CaptureJournal(journal_now).read();
  ASSERT_TRUE(b_journal);
  EXPECT_EQ(b_journal->channel_id, "b");
  EXPECT_TRUE(b_journal->ended);
  for (const auto& segment : b_journal->segments) EXPECT_EQ(segment.channel, mc::Channel::Me);
  EXPECT_TRUE(no_audio_left(app->data_dir)) << "both transcripts are complete";

  first_gate.set_value();
  ASSERT_TRUE(first->wait_for(app::kStatusEvent, 5));
}

// A stop while a model is still being downloaded (here served slowly, over 32 s): the stop does
// not wait for the download, the capture is idle at once with its audio on the disk, the next
// start records at once, and the stopped meeting is finished from its audio once the model is
// there, beside the next one. (The stop waited for a detector's download, on the window's thread;
// a transcription model's kept the capture finalizing, and a new start was refused after 30 s.)
class StopDuringADownload : public testing::TestWithParam<fixtures::DownloadedModel> {};

TEST_P(StopDuringADownload, TheStopWaitsForNoDownloadAndTheNextStartRecordsAtOnce) {
  const auto& slow = GetParam();
  auto app = ready_app();
  app->manager = std::make_shared<app::CaptureManager>(app->data_dir / app::kJournalFileName);
  const auto model = app->data_dir / "models" / slow.file;
  const fixtures::TempDir served("brevora-served-models");
  fs::rename(model, served.path() / slow.file);
  fixtures::ChildProcess server({"python3", BREVORA_TESTS_DIR "/support/download_server.py", "--root", served.path().string()});
  const ScopedEnv url(slow.url_variable, "http://127.0.0.1:" + server.read_line() + "/slowfiles/32/" + slow.file);
  const ScopedEnv digest(slow.digest_variable, "");

  ASSERT_TRUE(app::start_capture(*app, *app->manager, "stopped-early"));
  app->sources->play(mc::Channel::Others, speech());
  auto part = model;
  part.replace_extension("part");
  ASSERT_TRUE(eventually([&] { return fs::exists(part); })) << "the download never began";
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));
  std::printf("%s downloading: the stop took %.0f ms\n", slow.name,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  ASSERT_TRUE(eventually([&] { return app::get_capture_status(*app->manager) == mc::CaptureStatus::Idle; }, 600s));
  EXPECT_FALSE(fs::exists(model)) << "the capture was idle only once the download was done";

  const auto next = std::chrono::steady_clock::now();
  const auto started = app::start_capture(*app, *app->manager, "next");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, mc::CaptureStatus::Recording);
  std::printf("%s downloading: the next start recorded after %.0f ms\n", slow.name,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - next).count());
  app->sources->play(mc::Channel::Me, speech());
  ASSERT_TRUE(app->wait_for(app::kSegmentEvent, 1, 120s));
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));

  // Both complete, neither mixed, no audio left.
  ASSERT_TRUE(eventually([&] { return !statuses_of(*app, "stopped-early").empty() &&
                                      statuses_of(*app, "stopped-early").back()["segments"].size() > 0 &&
                                      no_audio_left(app->data_dir); }))
      << "the stopped meeting was never finished";
  expect_only_b_while_b_runs(*app, "next", mc::Channel::Me);
  const auto stopped = statuses_of(*app, "stopped-early");
  for (const auto& segment : stopped.back()["segments"]) EXPECT_EQ(segment["channel"], "others");
  const auto next_status = statuses_of(*app, "next");
  EXPECT_EQ(next_status.back()["status"], "idle");
  EXPECT_FALSE(next_status.back()["segments"].empty());
}

INSTANTIATE_TEST_SUITE_P(EachModel, StopDuringADownload, testing::ValuesIn(fixtures::kDownloadedModels),
                         [](const auto& info) { return std::string(info.param.test_name); });

namespace {

using Bounds = std::tuple<mc::Channel, std::uint64_t, std::uint64_t>;

std::vector<Bounds> bounds_of(const std::vector<mc::TranscriptSegment>& segments) {
  std::vector<Bounds> out;
  for (const auto& s : segments) out.emplace_back(s.channel, s.start_ms, s.end_ms);
  return out;
}

}  // namespace

// A kept meeting's journal cut off after some of its segments (as a kill leaves it) is finished
// with exactly the segments it lacks: the replay cuts its audio as the capture did, and nothing
// that overlaps what the journal holds is appended, also where the journal's last segment was cut
// a few ms elsewhere (a spool kept by an earlier version). (The finishing once appended every
// replayed segment that ended after the journal's last, and a replay cut differently gave the
// same words twice.)
TEST(CaptureService, FinishingAppendsExactlyWhatTheJournalLacks) {
  ::setenv("BREVORA_KEEP_AUDIO", "1", 1);
  auto app = ready_app();
  const auto journal = app->data_dir / app::kJournalFileName;
  app->manager = std::make_shared<app::CaptureManager>(journal);
  ASSERT_TRUE(app::start_capture(*app, *app->manager, "kept"));
  for (int i = 0; i < 3; ++i) app->sources->play(mc::Channel::Others, speech());
  app->sources->play(mc::Channel::Me, speech());
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));
  const auto whole = app::get_capture_state(*app->manager)->segments;
  ASSERT_GE(whole.size(), 4u);
  std::vector<std::string> lines;  // the capture's line, then one per segment, then its end
  {
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), whole.size() + 2);

  struct Case {
    const char* name;
    std::size_t held;          // segments the journal kept
    std::int64_t last_moved_ms;  // how far its last one was cut elsewhere
  };
  const Case cases[] = {
      {"cut off after its first segment", 1, 0},
      {"cut off before its last segment", whole.size() - 1, 0},
      {"its last segment cut a few ms earlier", whole.size() / 2, -8},
      {"its last segment cut a few ms later", whole.size() / 2, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mc::TranscriptSegment> expected(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.held));
    {
      std::ofstream out(journal, std::ios::trunc);
      out << lines[0] << '\n';
      for (std::size_t i = 1; i <= c.held; ++i) {
        auto line = nlohmann::ordered_json::parse(lines[i]);
        if (i == c.held && c.last_moved_ms != 0) {
          auto& segment = line["segment"];
          segment["startMs"] = segment["startMs"].get<std::int64_t>() + c.last_moved_ms;
          segment["endMs"] = segment["endMs"].get<std::int64_t>() + c.last_moved_ms;
          expected.back().start_ms = segment["startMs"].get<std::uint64_t>();
          expected.back().end_ms = segment["endMs"].get<std::uint64_t>();
        }
        out << line.dump() << '\n';
      }
    }
    // The same segment cut elsewhere is not the journal's lack: the ones after it are.
    for (std::size_t i = c.held; i < whole.size(); ++i) expected.push_back(whole[i]);
    std::ranges::stable_sort(expected, {}, [](const auto& s) { return s.channel; });

    auto next = std::make_shared<app::CaptureManager>(journal);
    app::restore_from_journal(*next);
    app::finish_cut_off_capture(*app, *next);
    auto finished = app::get_capture_state(*next)->segments;
    std::ranges::stable_sort(finished, {}, [](const auto& s) { return s.channel; });
    EXPECT_EQ(bounds_of(finished), bounds_of(expected));
    app::CaptureManager after_that(journal);
    app::restore_from_journal(after_that);
    EXPECT_TRUE(app::get_capture_state(after_that)->segments.empty()) << "complete";
  }
  ::unsetenv("BREVORA_KEEP_AUDIO");
}

namespace {

using fixtures::Said;

std::vector<Said> said_in(const std::vector<mc::TranscriptSegment>& segments) {
  std::vector<Said> out;
  for (const auto& s : segments) out.emplace_back(mc::json_name(s.channel), s.start_ms, s.end_ms, s.text);
  return fixtures::per_channel(std::move(out));
}

// brevora-capture's options that hear `folder` again as the application captures: its models,
// transcriber and settings, read from what it starts a capture with.
std::string replay_options(fixtures::RecordingApp& app, const fs::path& folder) {
  const auto params = app::prepare_capture_params(app, app.data_dir / "models", folder);
  const auto model = params.fetch_model();
  const auto vad = params.fetch_vad_model();
  EXPECT_TRUE(model && vad);
  EXPECT_TRUE(params.speaker_model_path.empty() && !params.fetch_speaker_model) << "labels are not compared";
  std::string options = "--spool " + folder.string() + " --model " + model.value_or("").string() + " --vad-model " +
                        vad.value_or("").string() + " --transcriber " +
                        std::string(mc::transcriber_name(params.transcriber)) + " --language '" +
                        params.language.value_or("") + "' --context-before " + std::to_string(params.context_before_ms) +
                        " --context-after " + std::to_string(params.context_after_ms);
  if (params.max_joined_audio_ms == 0) options += " --no-join";
  else EXPECT_EQ(params.max_joined_audio_ms, mc::CaptureParams{}.max_joined_audio_ms) << "the tool joins only as much";
  if (!params.hold_back_stock_phrases) options += " --keep-stock-phrases";
  return options;
}

}  // namespace

// A meeting the application kept, heard again with brevora-capture and the application's own
// settings, gives the journal's transcript byte for byte: the same segments, bounds and text, on
// both channels. The kept folder holds what the replay needs and nothing that calls the capture
// unfinished. Parakeet, the choice where the CPU transcribes: each segment alone in its window, so
// its text does not depend on the load. (Whisper joins the windows that wait together, and which
// wait is the load's: with random weights a joined call's words can all fall in one segment, and
// the other one, left without words, is held back.)
TEST(CaptureService, AKeptMeetingHeardAgainWithTheToolGivesItsJournal) {
  const ScopedEnv keep("BREVORA_KEEP_AUDIO", "1");
  const ScopedEnv transcriber("BREVORA_TRANSCRIBER", "parakeet");
  auto app = ready_app();
  app->real_transcription = true;
  const auto journal = app->data_dir / app::kJournalFileName;
  app->manager = std::make_shared<app::CaptureManager>(journal);
  ASSERT_TRUE(app::start_capture(*app, *app->manager, "kept"));
  // Turn by turn, the other side silent while one speaks, as a meeting's two devices deliver.
  const std::pair<mc::Channel, const char*> turns[] = {
      {mc::Channel::Others, "Guten Morgen, wir beginnen mit dem Bericht aus der Entwicklung."},
      {mc::Channel::Me, "Danke, dazu habe ich gleich eine Frage."},
      {mc::Channel::Others, "Die Lieferung kommt am Donnerstag, das Lager ist informiert."},
      {mc::Channel::Me, "Gut, dann schicke ich die Rechnung morgen."}};
  for (const auto& [speaker, text] : turns) {
    auto said = fixtures::german_speech(text, speaker == mc::Channel::Me ? "de+f3" : "de");
    said.resize(said.size() + 16000, 0.0f);
    app->sources->play(speaker, said);
    app->sources->play(speaker == mc::Channel::Me ? mc::Channel::Others : mc::Channel::Me, fixtures::silence(said.size()));
  }
  ASSERT_TRUE(app::stop_capture(*app, *app->manager));
  ASSERT_TRUE(app->wait_for(app::kStatusEvent, 5));
  ASSERT_EQ(app::get_capture_state(*app->manager)->status, mc::CaptureStatus::Idle);

  const auto journaled = app::CaptureJournal(journal).read();
  ASSERT_TRUE(journaled);
  EXPECT_TRUE(journaled->ended);
  const auto heard = said_in(journaled->segments);
  for (const char* channel : {"me", "others"})
    EXPECT_GE(std::ranges::count(heard, std::string(channel), [](const Said& s) { return std::get<0>(s); }), 2) << channel;

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(app->data_dir / app::kAudioFolderName)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename(), journaled->audio);
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(kept[0])) files.insert(entry.path().filename().string());
  // No journal: a folder with one is a transcript still owed, heard again at every start.
  EXPECT_EQ(files, (std::set<std::string>{"me.flac", "me.lines", "others.flac", "others.lines"}));
  for (const auto channel : {mc::Channel::Me, mc::Channel::Others})
    EXPECT_TRUE(mc::read_spool_lines(mc::spool_file(kept[0], channel))) << mc::json_name(channel);

  int exit_code = -1;
  const std::string options = replay_options(*app, kept[0]);
  const std::string output = fixtures::run_command_output(std::string(BREVORA_CAPTURE_TOOL) + " " + options, exit_code);
  ASSERT_EQ(exit_code, 0) << options << "\n" << output;
  EXPECT_EQ(fixtures::tool_transcript(output), heard) << options << "\n" << output;
}
