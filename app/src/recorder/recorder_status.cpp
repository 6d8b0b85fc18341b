/*
 * Turns the recorder's status into JSON, as text or as a parsed value, and tells which idle status
 * carries a warning worth keeping. Both forms come from the one write_json for the status, so a
 * member added there appears in each of them.
 */
#include "pacefold/recorder/recorder_status.hpp"

namespace pacefold {

// These words are what readers of the JSON compare against, so renaming an enumerator must not
// change them. The return after the switch is reached only by a value outside the enumerators.
std::string_view wire_name(RecordingState state) noexcept {
  switch (state) {
    case RecordingState::Idle:
      return "idle";
    case RecordingState::Connecting:
      return "connecting";
    case RecordingState::WaitingForSession:
      return "waitingForSession";
    case RecordingState::Recording:
      return "recording";
    case RecordingState::Error:
      return "error";
  }
  return "idle";
}

void write_json(support::json::Writer& w, RecordingState state) { w.value(wire_name(state)); }

namespace {
// Writes the key even without a value, as null, so the object has the same members in every state.
void optional_text(support::json::Writer& w, std::string_view key,
                   const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.value(std::string_view(*v));
  } else {
    w.null_value();
  }
}
}  // namespace

void write_json(support::json::Writer& w, const RecorderStatus& s) {
  w.begin_object();
  w.key("state");
  write_json(w, s.state);
  optional_text(w, "simName", s.simName);
  optional_text(w, "sessionId", s.sessionId);
  optional_text(w, "trackName", s.trackName);
  optional_text(w, "trackInternalId", s.trackInternalId);
  optional_text(w, "carName", s.carName);
  optional_text(w, "carInternalId", s.carInternalId);
  w.key("currentLap").value(s.currentLap);
  w.key("lapsRecorded").value(s.lapsRecorded);
  w.key("samplesBuffered").value(s.samplesBuffered);
  w.key("warnings").begin_array();
  for (const auto& warning : s.warnings) w.value(std::string_view(warning));
  w.end_array();
  optional_text(w, "acInstallDir", s.acInstallDir);
  w.key("isReplay").value(s.isReplay);
  w.key("recordReplays").value(s.recordReplays);
  w.end_object();
}

std::string to_json_text(const RecorderStatus& status) {
  std::string out;
  support::json::Writer w(out);
  write_json(w, status);
  return out;
}

support::json::Value to_json_value(const RecorderStatus& status) {
  // Parsing keeps the members in text order, which is the record's key order.
  auto parsed = support::json::parse(to_json_text(status));
  return parsed ? std::move(*parsed) : support::json::Value();
}

// True for warnings left on an idle status that names neither a game nor a session. run_recorder
// asks this before it resets the status. A pass that failed has set the state to Error by then, so
// its warnings do not qualify.
bool holds_connection_warning(const RecorderStatus& status) {
  return status.state == RecordingState::Idle && !status.simName && !status.sessionId &&
         !status.warnings.empty();
}

}  // namespace pacefold
