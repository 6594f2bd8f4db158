/*
 * Builds the JSON payloads the page receives and routes each pipeline event to where it belongs.
 * Levels and backlog reports become a payload and go straight out through the app handle.
 * Transcripts and channel ends go through the capture manager instead, because they change the
 * record, and they carry the capture number so that late ones can be told apart. Status changes
 * come back from there through emit_status, with the capture locks held.
 */
#include "capture_events.h"

#include <charconv>
#include <cstdlib>

#include "capture_control.h"

namespace app {

nlohmann::ordered_json level_json(mc::Channel channel, float level) {
  // The shortest text of the float, read back as a double, prints as that same short text.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, level).ptr;
  nlohmann::ordered_json json;
  json["channel"] = mc::json_name(channel);
  // Widening 0.1f directly would print 0.10000000149011612; going through the text "0.1" keeps it
  // 0.1. to_chars writes no terminator, hence the string built up to end.
  json["level"] = std::strtod(std::string(text, end).c_str(), nullptr);
  return json;
}

nlohmann::ordered_json progress_json(const mc::DownloadProgress& progress, const std::string& model_name) {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool done = false;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, mc::DownloadProgress::Started>) total = p.total_bytes;
        if constexpr (std::is_same_v<T, mc::DownloadProgress::Progress>) downloaded = p.downloaded_bytes, total = p.total_bytes;
        // These two leave downloadedBytes at 0 and totalBytes null, so a reader must go by done,
        // not by comparing the byte counts.
        if constexpr (std::is_same_v<T, mc::DownloadProgress::Done> || std::is_same_v<T, mc::DownloadProgress::AlreadyPresent>)
          done = true;
      },
      progress.value);
  nlohmann::ordered_json json;
  json["model"] = model_name;
  json["downloadedBytes"] = downloaded;
  json["totalBytes"] = total ? nlohmann::ordered_json(*total) : nullptr;
  json["done"] = done;
  return json;
}

nlohmann::ordered_json behind_json(const mc::CaptureEvent::Behind& behind) {
  nlohmann::ordered_json json;
  json["channel"] = mc::json_name(behind.channel);
  json["behind"] = behind.behind;
  json["waitingMs"] = behind.waiting_ms;
  return json;
}

nlohmann::ordered_json model_failed_json(const std::string& model_name, const std::string& error) {
  nlohmann::ordered_json json;
  json["model"] = model_name;
  json["error"] = error;
  return json;
}

void emit_status(AppHandle& app, const CaptureStateDto& state) {
  app.emit(kStatusEvent, to_json(state));
  app.refresh_tray(state);
  app.refresh_menu(state);
  app.capture_status_changed();
}

void forward_event(AppHandle& app, std::uint64_t capture, mc::CaptureEvent event) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, mc::CaptureEvent::Level>) {
          app.emit(kLevelEvent, level_json(e.channel, e.level));
        } else if constexpr (std::is_same_v<T, mc::CaptureEvent::Transcript>) {
          // Without a manager there is no record or journal to add to, but the page still gets the
          // segment.
          if (auto manager = app.capture_manager()) deliver_transcript(app, *manager, capture, std::move(e.segment));
          else app.emit(kSegmentEvent, mc::to_json(e.segment));
        } else if constexpr (std::is_same_v<T, mc::CaptureEvent::Behind>) {
          app.emit(kBehindEvent, behind_json(e));
        } else if (auto manager = app.capture_manager()) {
          // Every event kind not named above lands here, so a new one lacking channel or complete
          // does not compile. Without a manager the end is dropped.
          finish_channel(app, *manager, capture, e.channel, e.complete);
        }
      },
      event.value);
}

}  // namespace app
