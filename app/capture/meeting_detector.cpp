#include "meeting_detector.h"

#include <algorithm>
#include <cctype>

namespace app {
namespace {

// Application ids differ in case between desktops ("org.PulseAudio.pavucontrol").
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_level_meter_application(const std::string& name) {
  return std::any_of(std::begin(kLevelMeterApplications), std::end(kLevelMeterApplications),
                     [&](std::string_view meter) { return same_name(name, meter); });
}

bool is_call(const mc::RecordingStream& stream) {
  if (stream.own || stream.from_monitor || stream.level_meter) return false;
  return !is_level_meter_application(stream.application_id) && !is_level_meter_application(stream.application);
}

}  // namespace

void MeetingDetector::update(const std::vector<mc::RecordingStream>& streams, Clock::time_point now) {
  std::map<std::uint32_t, Call> still_open;
  for (const auto& stream : streams) {
    if (!is_call(stream)) continue;
    const auto known = open_.find(stream.index);
    still_open.emplace(stream.index, known != open_.end() ? known->second : Call{stream.application, now});
  }
  for (const auto& [index, call] : open_)
    if (!still_open.contains(index) && during_capture_.contains(index)) last_closed_ = call.application;
  open_ = std::move(still_open);
  const bool any_open = std::any_of(during_capture_.begin(), during_capture_.end(), [&](const auto& c) { return is_open(c.first); });
  if (capturing_ && !during_capture_.empty() && !any_open && !all_closed_since_) all_closed_since_ = now;
}

std::vector<MeetingOffer> MeetingDetector::poll(mc::CaptureStatus status, Clock::time_point now) {
  std::vector<MeetingOffer> offers;
  const bool running = status == mc::CaptureStatus::Starting || status == mc::CaptureStatus::Recording;
  if (running && !capturing_) {
    capturing_ = true;
    during_capture_.clear();
    all_closed_since_.reset();
    stop_offered_ = false;
  }
  if (!running) capturing_ = false;

  if (running) {
    for (auto& [index, call] : open_) {
      // Nothing is offered for a call that was open during a capture.
      call.offered = true;
      if (now - call.opened >= kCallAfter && during_capture_.emplace(index, call.application).second) all_closed_since_.reset();
    }
    if (!stop_offered_ && all_closed_since_ && now - *all_closed_since_ >= kEndedAfter) {
      stop_offered_ = true;
      offers.push_back({MeetingOffer::Kind::Stop, last_closed_});
    }
    return offers;
  }
  // A capture that is finishing is no moment to offer another.
  if (status == mc::CaptureStatus::Finalizing) return offers;
  for (auto& [index, call] : open_) {
    if (call.offered || now - call.opened < kCallAfter) continue;
    // A second stream of a call already offered is the same call.
    const bool same_call = std::any_of(open_.begin(), open_.end(), [&](const auto& other) {
      return other.first != index && other.second.offered && other.second.application == call.application;
    });
    call.offered = true;
    if (!same_call) offers.push_back({MeetingOffer::Kind::Start, call.application});
  }
  return offers;
}

}  // namespace app
