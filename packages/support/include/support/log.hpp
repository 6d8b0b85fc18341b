// The log facade: spdlog loggers named by target (module paths like "activity_store::db"), one
// filter string deciding which events exist, the in-app ring of recent entries, and a capture for
// tests. Logging is thread-safe; a call whose level the filter turns off costs one atomic load.
#pragma once

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json.hpp"
#include "support/time.hpp"

namespace support::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// "trace", "debug", "info", "warn", "error", "off" in any case.
std::optional<Level> parse_level(std::string_view text);
// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF".
std::string_view level_name(Level level);
spdlog::level::level_enum to_spdlog(Level level);
Level from_spdlog(spdlog::level::level_enum level);

inline constexpr std::string_view kDefaultFilter =
    "info,pacefold=debug,sim_bridge=debug,activity_store=info";
// The environment variable that overrides the default filter.
inline constexpr std::string_view kFilterEnvVar = "PACEFOLD_LOG";

// Comma-separated directives: a bare level (for every target no other directive matches) or
// target=level. A target directive applies to every target that begins with its text; the
// longest matching target wins; with no match and no bare level an event does not pass.
class Filter {
 public:
  struct Rejected {
    std::string piece;
    std::string reason;
    // "ignoring `<piece>`: <reason>"
    std::string line() const;
  };

  Filter() = default;  // no directives: nothing passes
  // Lenient: pieces that do not parse are skipped and listed in `rejected` when given.
  static Filter parse(std::string_view spec, std::vector<Rejected>* rejected = nullptr);

  // The level of the directive that applies to `target`, Off when none does.
  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const;
  // The most verbose level any directive enables (Off when none).
  Level max_level() const;

 private:
  std::optional<Level> default_;
  std::vector<std::pair<std::string, Level>> targets_;  // longest target first
};

// One captured event, as the front-end receives it.
struct Entry {
  std::uint64_t id = 0;
  std::string timestamp;  // RFC 3339 UTC, "+00:00"
  std::string level;      // "TRACE" … "ERROR"
  std::string target;
  std::string source = "backend";
  std::string message;
  bool operator==(const Entry&) const = default;
};
// {"id","timestamp","level","target","source","message"} in this order.
void write_json(json::Writer& w, const Entry& e);

// First-in-first-out store of the most recent entries, with a listener told of every new entry
// after it was stored (outside the ring's lock, so a listener may log).
class Ring {
 public:
  using Listener = std::function<void(const Entry&)>;

  explicit Ring(std::size_t capacity = 1000, const time::SystemClock* clock = nullptr);

  // Assigns the next id (starting at 1, never reset) and the current time, stores the entry
  // (dropping the oldest when full) and tells the listener. Returns the entry.
  Entry push(Level level, std::string_view target, std::string_view message);
  std::vector<Entry> entries() const;  // oldest first
  void clear();                        // ids continue
  void set_listener(Listener listener);
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  const time::SystemClock* clock_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex m_;
  std::vector<Entry> buf_;  // circular once full
  std::size_t head_ = 0;    // index of the oldest entry when full
  mutable std::mutex listener_m_;
  std::shared_ptr<Listener> listener_;
};

// The message text of an event with named fields: "event" with neither; the fields joined by
// single blanks without a message; the message alone; or message + " | " + fields. Each field is
// name + "=" + value.
struct Field {
  std::string_view name;
  std::string_view value;
};
std::string compose_message(std::optional<std::string_view> message,
                            std::initializer_list<Field> fields);

// The process-wide ring that every logger feeds.
Ring& ring();

// A named value of a log event: a text taken as it is, or the debug text of any other value
// (numbers, booleans, errors; a text given as a debug value is quoted and escaped).
struct EventField {
  enum class Kind : std::uint8_t { Str, Debug };
  std::string name;
  Kind kind = Kind::Debug;
  std::string text;
};
EventField str_field(std::string_view name, std::string_view value);
EventField debug_field(std::string_view name, std::string_view debug_text);
EventField field(std::string_view name, std::string_view value);  // a text, as str_field
inline EventField field(std::string_view name, const char* value) {
  return field(name, std::string_view(value));
}
inline EventField field(std::string_view name, const std::string& value) {
  return field(name, std::string_view(value));
}
EventField field(std::string_view name, bool value);
EventField field(std::string_view name, std::int64_t value);
EventField field(std::string_view name, std::uint64_t value);
EventField field(std::string_view name, double value);
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) EventField
    field(std::string_view name, T value) {
  if constexpr (std::is_signed_v<T>)
    return field(name, static_cast<std::int64_t>(value));
  else
    return field(name, static_cast<std::uint64_t>(value));
}

// Collects the fields of one event, in the event's order, into the captured message.
class LogFieldVisitor {
 public:
  // The value in its debug form; one pair of surrounding double quotes is dropped. A field named
  // "message" becomes the message, any other is kept as name=text.
  void record_debug(std::string_view name, std::string_view debug_text);
  // A text value, taken unchanged (also for "message").
  void record_str(std::string_view name, std::string_view value);
  void record(const EventField& f);
  // "event" with neither message nor fields; the fields joined by blanks; the message alone; or
  // message + " | " + fields.
  std::string message_text() const;

  std::optional<std::string> message;
  std::vector<std::string> fields;
};

// One event as the capture layer sees it: its fields in order, the message first when it has one.
struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::vector<EventField> fields;
};

// The in-app capture: each event that passed the filter becomes an entry of ring() (and, through
// the ring's listener, an "app-log" emission).
class AppLogLayer {
 public:
  // The longest message an entry keeps, in bytes: longer ones are cut at a character boundary
  // and end in " … (<n> bytes)" with their full length, so a flood of long outside texts stays
  // within what the ring can hold and the viewer can show.
  static constexpr std::size_t kMaxMessageBytes = 8192;
  // The entry's message is escaped as the log file's line is (controls and reordering marks),
  // then cut to kMaxMessageBytes.
  static Entry on_event(const Event& event);
  static std::string message_of(const Event& event);
};

// The target of records bridged from the plain logging facade: spdlog's default logger, and the
// loggers libraries take from facade(). Such a record carries, after its message, the fields
// log.target (the library's logger name), log.module_path (the function that logged),
// log.file and log.line, each when the record has it.
inline constexpr std::string_view kFacadeTarget = "log";
// A library's named logger on the facade; its level follows the filter's level for "log".
std::shared_ptr<spdlog::logger> facade(std::string_view name);
// Makes spdlog's default logger (spdlog::info and the SPDLOG_ macros) the facade's.
void install_facade_bridge();

// Logs one event with named fields after its message; the filter decides as for any call.
void log_event(spdlog::logger& logger, Level level, std::string_view message,
               std::initializer_list<EventField> fields);

// Repeated lines of one kind (an outside party can make a line per datagram): the first line of
// a kind passes, the next ones within `interval` are held back and counted, and the first one
// after the interval passes with that count. Thread-safe.
class Throttle {
 public:
  explicit Throttle(time::Nanos interval, const time::SteadyClock* clock = nullptr);
  struct Admission {
    bool pass = false;
    std::uint64_t held_back = 0;  // lines of the kind held back since the last one that passed
  };
  Admission admit(std::string_view kind);

 private:
  struct Kind {
    std::string name;
    time::SteadyTime passed_at{};
    std::uint64_t held_back = 0;
  };
  time::Nanos interval_;
  const time::SteadyClock* clock_;
  std::mutex m_;
  std::vector<Kind> kinds_;
};

// Logs `message` at `level` unless `throttle` holds it back; a line that passes after others of
// its kind were held back carries their count as the field "suppressed".
void log_throttled(spdlog::logger& logger, Throttle& throttle, std::string_view kind, Level level,
                   std::string_view message);

struct Options {
  std::string filter{kDefaultFilter};
  bool console = true;  // lines on standard output
  bool color = false;
};

// Installs the filter and the sinks for all loggers, present and future. Returns the rejected
// directives (also written to standard error as "ignoring `…`: …" lines).
std::vector<Filter::Rejected> init(const Options& options);
// The filter from the environment (kFilterEnvVar), or the default when unset or not valid UTF-8.
std::string filter_from_environment();
// Replaces the filter of every logger.
void set_filter(const Filter& filter);

// The logger for a target; created on first use with the current filter's level for it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Test capture: while alive, every event that passes the filter is also recorded here.
class Capture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when some record at `level` for a target beginning with `target_prefix` contains `text`.
  bool contains(Level level, std::string_view target_prefix, std::string_view text) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace support::log
