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
