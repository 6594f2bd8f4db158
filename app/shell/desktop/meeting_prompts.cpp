/*
 * Turns changes in the audio server's recording streams into offers to start or stop the
 * note-taker. The watch's callback leaves the newest stream list and its time in changed_ under
 * mutex_. A timer runs check() every 100 ms, which feeds that list to the detector and polls it
 * with the current capture status. An offer goes out as an event to the pages and as a
 * notification, whose action reads the status again before it toggles.
 */
#include "shell/desktop/meeting_prompts.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shell/desktop/desktop_notifications.h"
#include "shell/shell.h"

namespace shell {
namespace {

namespace mc = meeting_capture;

// Often enough that an offer comes within a fraction of a second of its time.
constexpr int kPollIntervalMs = 100;

bool detection_wanted() {
  const char* value = std::getenv("BREVORA_MEETING_DETECTION");
  // Unset means on, and only exactly "0" means off: "false" or "00" leaves the detection running.
  return value == nullptr || std::string_view(value) != "0";
}

}  // namespace

std::unique_ptr<MeetingPrompts> MeetingPrompts::start(Shell& shell) {
  if (!detection_wanted()) return nullptr;
  // The constructor is private, out of reach of std::make_unique, hence the plain new.
  return std::unique_ptr<MeetingPrompts>(new MeetingPrompts(shell));
}

MeetingPrompts::MeetingPrompts(Shell& shell) : shell_(shell) {
  poll_.setInterval(kPollIntervalMs);
  connect(&poll_, &QTimer::timeout, this, &MeetingPrompts::check);
  poll_.start();
  watch_ = std::make_unique<mc::RecordingStreamWatch>([this](std::vector<mc::RecordingStream> streams) {
    std::lock_guard lock(mutex_);
    // A second change before the next tick replaces the first. The time is that of the change, not
    // of the tick that passes it on.
    changed_.emplace(std::move(streams), app::MeetingDetector::Clock::now());
  });
}

MeetingPrompts::~MeetingPrompts() { watch_.reset(); }

void MeetingPrompts::check() {
  {
    std::lock_guard lock(mutex_);
    if (changed_) detector_.update(changed_->first, changed_->second);
    changed_.reset();
  }
  const auto status = app::get_capture_status(*shell_.capture_manager());
  // Without a status no offer is made on this tick, though the detector has already taken in the
  // new streams.
  if (!status) return;
  for (const auto& offer : detector_.poll(*status, app::MeetingDetector::Clock::now())) this->offer(offer);
}

void MeetingPrompts::offer(const app::MeetingOffer& offer) {
  const bool start = offer.kind == app::MeetingOffer::Kind::Start;
  std::fprintf(stderr, start ? "[meeting] %s records the microphone: offering the note-taker\n"
                             : "[meeting] %s stopped recording 10 s ago: offering to stop\n",
               offer.application.c_str());
  nlohmann::ordered_json payload;
  payload["application"] = offer.application;
  shell_.broadcast(start ? "meeting:detected" : "meeting:ended", payload);
  const auto application = QString::fromStdString(offer.application);
  // The action toggles as the tray does, if the note-taker is still where the offer found it.
  const auto toggle_if = [this](bool (*still)(mc::CaptureStatus)) {
    // The click may come long after the offer. If the user has started the note-taker by hand
    // meanwhile, a blind toggle behind "Mitschrift starten" would stop it.
    if (const auto status = app::get_capture_status(*shell_.capture_manager()); status && still(*status)) shell_.toggle_capture();
  };
  if (start) {
    shell_.notifications()->show(QStringLiteral("Besprechung erkannt"),
                        QStringLiteral("%1 nutzt das Mikrofon. Mitschrift starten?").arg(application),
                        QStringLiteral("Mitschrift starten"), [toggle_if] {
                          toggle_if([](mc::CaptureStatus s) { return s == mc::CaptureStatus::Idle || s == mc::CaptureStatus::Error; });
                        });
  } else {
    shell_.notifications()->show(QStringLiteral("Besprechung beendet?"),
                        QStringLiteral("%1 nutzt das Mikrofon nicht mehr. Mitschrift beenden?").arg(application),
                        QStringLiteral("Mitschrift beenden"),
                        [toggle_if] { toggle_if([](mc::CaptureStatus s) { return s == mc::CaptureStatus::Recording; }); });
  }
}

}  // namespace shell
