// Events with named fields, the capture layer that turns them into ring entries, and the
// throttle for lines an outside party can repeat at will.
#include <fmt/format.h>

#include <algorithm>

#include "support/log.hpp"
#include "support/text.hpp"

namespace support::log {

// The kind decides how the text is read later: record_str keeps a Str value exactly, while
// record_debug strips one pair of enclosing quotes from a Debug value.
EventField str_field(std::string_view name, std::string_view value) {
  return EventField{std::string(name), EventField::Kind::Str, std::string(value)};
}

EventField debug_field(std::string_view name, std::string_view debug_text) {
  return EventField{std::string(name), EventField::Kind::Debug, std::string(debug_text)};
}

EventField field(std::string_view name, std::string_view value) { return str_field(name, value); }
// Booleans and numbers go in as Debug text; they have no quotes to lose, so they come out as
// written here.
EventField field(std::string_view name, bool value) {
  return debug_field(name, value ? "true" : "false");
}
EventField field(std::string_view name, std::int64_t value) {
  return debug_field(name, std::to_string(value));
}
EventField field(std::string_view name, std::uint64_t value) {
  return debug_field(name, std::to_string(value));
}
EventField field(std::string_view name, double value) {
  return debug_field(name, fmt::format("{}", value));
}

void LogFieldVisitor::record_debug(std::string_view name, std::string_view debug_text) {
  std::string_view text = debug_text;
  // The size check keeps a lone quote from counting as both ends. Only the outer pair goes, and
  // escapes inside stay: "a b" for the name path is stored as path=a b.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  // The name "message" is reserved for the main text, and a second such field replaces the first.
  // Other names are kept in order, repeats included.
  if (name == "message") {
    message = std::string(text);
  } else {
    fields.push_back(std::string(name).append("=").append(text));
  }
}

void LogFieldVisitor::record_str(std::string_view name, std::string_view value) {
  if (name == "message") {
    message = std::string(value);
  } else {
    fields.push_back(std::string(name).append("=").append(value));
  }
}

void LogFieldVisitor::record(const EventField& f) {
  if (f.kind == EventField::Kind::Str) {
    record_str(f.name, f.text);
  } else {
    record_debug(f.name, f.text);
  }
}

std::string LogFieldVisitor::message_text() const {
  std::string joined;
  for (const std::string& f : fields) {
    if (!joined.empty()) joined.push_back(' ');
    joined += f;
  }
  // Message "saved" with fields a=1 and b=2 gives "saved | a=1 b=2". Without a message the fields
  // stand alone, and with neither the text is "event".
  if (!message) return fields.empty() ? std::string("event") : joined;
  if (fields.empty()) return *message;
  return std::string(*message).append(" | ").append(joined);
}

std::string AppLogLayer::message_of(const Event& event) {
  LogFieldVisitor visitor;
  for (const EventField& f : event.fields) visitor.record(f);
  return visitor.message_text();
}

namespace {

// `text` cut to at most `limit` bytes before the marker, never inside a UTF-8 sequence.
std::string capped(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The size is taken before the cut because the marker reports it. With limit 5, four ASCII
  // letters and a two-byte character make 6 bytes; index 5 is a continuation byte, so the cut
  // moves back to 4 and the marker says 6 bytes. The marker itself comes on top of the limit.
  const std::size_t total = text.size();
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += " \xE2\x80\xA6 (" + std::to_string(total) + " bytes)";
  return text;
}

}  // namespace

Entry AppLogLayer::on_event(const Event& event) {
  // Controls are escaped before the cut because escaping can lengthen the text; in the other order
  // the result could exceed the cap.
  return ring().push(event.level, event.target,
                     capped(text::escape_controls(message_of(event)), kMaxMessageBytes));
}

// A null clock selects the real one. A clock passed in is held by pointer and must outlive the
// throttle.
Throttle::Throttle(time::Nanos interval, const time::SteadyClock* clock)
    : interval_(interval), clock_(clock != nullptr ? clock : &time::real_steady_clock()) {}

Throttle::Admission Throttle::admit(std::string_view kind) {
  const time::SteadyTime now = clock_->now();
  std::lock_guard lock(m_);
  auto found =
      std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.name == kind; });
  // A kind seen for the first time always passes. Each distinct name adds an entry to a list
  // searched linearly, so callers should draw names from a small set.
  if (found == kinds_.end()) {
    kinds_.push_back(Kind{std::string(kind), now, 0});
    return {true, 0};
  }
  // The interval runs from the last admitted call, and refused calls do not extend it. With 10 s
  // and calls at 0, 3, 8 and 12 s, the first passes, two are held back with counts 1 and 2, and
  // the last passes reporting 2.
  if (now - found->passed_at < interval_) {
    ++found->held_back;
    return {false, found->held_back};
  }
  const std::uint64_t held = found->held_back;
  found->passed_at = now;
  found->held_back = 0;
  return {true, held};
}

void log_throttled(spdlog::logger& logger, Throttle& throttle, std::string_view kind, Level level,
                   std::string_view message) {
  // The level is checked first so that a disabled line neither uses up the admission nor adds to
  // the held-back count.
  if (!logger.should_log(to_spdlog(level))) return;
  const Throttle::Admission admission = throttle.admit(kind);
  if (!admission.pass) return;
  if (admission.held_back == 0) {
    log_event(logger, level, message, {});
  } else {
    log_event(logger, level, message, {field("suppressed", admission.held_back)});
  }
}

}  // namespace support::log
