/*
 * Gives the time, text and log functions trivial bodies that do no real work: most ignore their
 * arguments and return an empty, zero or fixed result. Clocks do not move, text passes through or
 * comes back empty, and logging calls store nothing. Callers get valid objects but can draw no
 * conclusion from their contents.
 */
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace support::time {
// A value-initialised time point is the clock's epoch, so two readings are always equal and a
// positive interval measured with them never elapses.
SystemTime RealSystemClock::now() const { return {}; }
SteadyTime RealSteadyClock::now() const { return {}; }
void RealSleeper::sleep_for(Nanos) {}
SystemClock& real_system_clock() {
  static RealSystemClock c;
  return c;
}
SteadyClock& real_steady_clock() {
  static RealSteadyClock c;
  return c;
}
Sleeper& real_sleeper() {
  static RealSleeper s;
  return s;
}
SystemTime ManualSystemClock::now() const { return now_; }
// The argument is dropped, so now() keeps returning whatever now_ already held; advance behaves
// the same way.
void ManualSystemClock::set(SystemTime) {}
void ManualSystemClock::advance(Nanos) {}
SteadyTime ManualSteadyClock::now() const { return now_; }
void ManualSteadyClock::advance(Nanos) {}
void ManualSleeper::sleep_for(Nanos) {}
std::vector<Nanos> ManualSleeper::requests() const { return {}; }
Nanos ManualSleeper::total() const { return {}; }
std::string format_rfc3339(SystemTime) { return {}; }
std::string format_rfc3339_micros_z(SystemTime) { return {}; }
std::string format_sql_timestamp(SystemTime) { return {}; }
// An empty initialiser makes std::expected hold a value, not an error, so each input counts as
// parsed and yields the epoch.
std::expected<SystemTime, std::string> parse_rfc3339(std::string_view) { return {}; }
std::expected<SystemTime, std::string> parse_sql_timestamp(std::string_view) { return {}; }
std::int64_t unix_seconds(SystemTime) { return 0; }
std::int64_t unix_millis(SystemTime) { return 0; }
SystemTime from_unix_seconds(std::int64_t) { return {}; }
SystemTime from_unix_millis(std::int64_t) { return {}; }
}  // namespace support::time

namespace support::text {
bool is_valid_utf8(std::string_view) { return true; }
// The two overloads differ: a string_view is copied byte for byte, while a span gives an empty
// string.
std::string decode_utf8_lossy(std::string_view b) { return std::string(b); }
std::string decode_utf8_lossy(std::span<const std::uint8_t>) { return {}; }
bool is_white_space(char32_t) { return false; }
// The result views the caller's own characters, so it is valid only as long as they are.
std::string_view trim_start(std::string_view s) { return s; }
std::string_view trim_end(std::string_view s) { return s; }
std::string_view trim(std::string_view s) { return s; }
std::string decode_cp1252(std::span<const std::uint8_t>) { return {}; }
std::string decode_cp1252(std::string_view) { return {}; }
// The byte becomes the code point of the same number, so 0x41 gives U+0041.
char32_t cp1252_code_point(std::uint8_t b) { return b; }
void append_utf8(std::string&, char32_t) {}
}  // namespace support::text

namespace support::log {
std::optional<Level> parse_level(std::string_view) { return {}; }
// The view is empty and its data() is null, so it must not be handed on as a C string.
std::string_view level_name(Level) { return {}; }
spdlog::level::level_enum to_spdlog(Level) { return spdlog::level::info; }
Level from_spdlog(spdlog::level::level_enum) { return Level::Info; }
std::string Filter::Rejected::line() const { return {}; }
// The list for rejected pieces is left untouched, whatever the text holds.
Filter Filter::parse(std::string_view, std::vector<Rejected>*) { return {}; }
Level Filter::level_for(std::string_view) const { return Level::Off; }
bool Filter::enabled(std::string_view, Level) const { return false; }
Level Filter::max_level() const { return Level::Off; }
void write_json(json::Writer&, const Entry&) {}
Ring::Ring(std::size_t capacity, const time::SystemClock* clock)
    : capacity_(capacity), clock_(clock) {}
Entry Ring::push(Level, std::string_view, std::string_view) { return {}; }
std::vector<Entry> Ring::entries() const { return {}; }
void Ring::clear() {}
void Ring::set_listener(Listener) {}
Ring& ring() {
  static Ring r;
  return r;
}
std::vector<Filter::Rejected> init(const Options&) { return {}; }
std::string filter_from_environment() { return {}; }
void set_filter(const Filter&) {}
// All targets share spdlog's default logger, so a level set through one result applies to all of
// them.
std::shared_ptr<spdlog::logger> get(std::string_view) { return spdlog::default_logger(); }
struct Capture::Impl {};
// Nothing is registered here, and the other Capture methods do not touch impl_, so records stays
// empty and contains is false for any query.
Capture::Capture() {}
Capture::~Capture() {}
std::vector<Capture::Record> Capture::records() const { return {}; }
bool Capture::contains(Level, std::string_view, std::string_view) const { return false; }
void Capture::clear() {}
}  // namespace support::log
