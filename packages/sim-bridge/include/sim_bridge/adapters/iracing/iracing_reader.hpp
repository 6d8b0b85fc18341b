// The reader of iRacing's shared memory: opens the game's memory map and data-valid event, waits
// for valid data, and hands out immutable snapshots of the newest variable buffer with the
// variable table and the parsed session information.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <platform/named_event.hpp>
#include <platform/shared_memory.hpp>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sim_bridge/adapters/iracing/iracing_layout.hpp"
#include "sim_bridge/adapters/iracing/session_yaml.hpp"

namespace support::time {
class SystemClock;
}

namespace sim_bridge::iracing {

// Windows-1252 bytes (up to the first NUL or `n` bytes) as UTF-8; the five unassigned bytes
// become spaces.
std::string decode_cp1252(const std::byte* bytes, std::size_t n);

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using VarMap = std::unordered_map<std::string, VarHeader, NameHash, std::equal_to<>>;
using SharedVarMap = std::shared_ptr<const VarMap>;

// Builds the variable map from a table of `num_vars` headers. Headers with an unknown type, a
// negative offset or count, or bytes that would run past `buf_len` are left out; a later header
// replaces an earlier one of the same name.
VarMap build_var_map(std::span<const std::byte> table, std::int32_t num_vars, std::int32_t buf_len);

// The tagged value of `read_value`: None (monostate) for a missing variable or a count of 0.
using VarValue = std::variant<std::monostate, std::uint8_t /*char*/, bool, std::int32_t,
                              std::uint32_t /*bitField*/, float, double>;

// One snapshot: never changes after it is made; shared between tasks by reference.
struct IRacingSimState {
  IRacingHeader header;
  SharedVarMap var_headers;
  SessionDocument session_info;
  std::vector<std::byte> data;

  const VarHeader* find(std::string_view name) const noexcept;

  std::optional<std::int32_t> read_i32(std::string_view name) const noexcept;
  std::optional<float> read_f32(std::string_view name) const noexcept;
  std::optional<double> read_f64(std::string_view name) const noexcept;
  std::optional<bool> read_bool(std::string_view name) const noexcept;
  VarValue read_value(std::string_view name) const noexcept;
  std::optional<std::vector<std::int32_t>> read_array_i32(std::string_view name) const;
  std::optional<std::vector<float>> read_array_f32(std::string_view name) const;
  // Elements of type char or bool, each byte other than 0 being true.
  std::optional<std::vector<bool>> read_array_bool(std::string_view name) const;

  // The session-information root; an empty map when the text never parsed.
  const YamlNode& yaml() const noexcept;
};

using SimStateRef = std::shared_ptr<const IRacingSimState>;

// What the reader opens and how it waits. Tests give every game its own names and drive time.
struct IRacingReaderOptions {
  std::string mapping_name{kMemMapName};
  std::string event_name{kDataValidEventName};
  std::chrono::milliseconds retry_interval{250};
  // How long connect waits for the map, the event and the connected status. iRacing keeps its
  // map while it sits in its menus; a connect that waited for it without a bound would hold the
  // bridge (and the recorder) for as long as the game runs.
  std::chrono::milliseconds connect_wait{3000};
  // How long one wait for the data-valid event lasts.
  std::chrono::milliseconds event_wait{250};
  // No newer buffer for this long (or the clock set back before the last one) ends the data.
  std::chrono::nanoseconds silence_limit{std::chrono::seconds(30)};
  const support::time::SystemClock* clock = nullptr;  // null: the system clock
  // Replaces the event wait (tests: advance a manual clock, change the map).
  std::function<void(std::chrono::milliseconds)> wait_hook;
  // Runs right after the newest buffer was copied, before its tick is read again.
  std::function<void()> after_copy_hook;
};

// Opens a named mapping read-only, retrying every `retry` until it exists and maps; never fails
// and has no deadline (a caller that needs one wraps it). Abandoning it releases what it opened.
asio::awaitable<platform::SharedMemory> open_file_mapping_retry(std::chrono::milliseconds retry,
                                                                std::string_view name);

// Waits up to `timeout` for the event; signalled, timed out and failed are not told apart.
void wait_for_data_event(std::chrono::milliseconds timeout, platform::NamedEvent& event);

class IRacingClient {
 public:
  IRacingClient(const IRacingClient&) = delete;
  IRacingClient& operator=(const IRacingClient&) = delete;
  IRacingClient(IRacingClient&&) noexcept = default;
  IRacingClient& operator=(IRacingClient&&) noexcept = default;
  ~IRacingClient();

  // Waits (without deadline) for the mapping, the event and the status bit; fails on a version
  // other than 2 ("iRacing SDK version mismatch: expected 2, received N") or a header whose
  // offsets and counts do not fit the mapping.
  static asio::awaitable<std::expected<IRacingClient, std::string>> connect(
      IRacingReaderOptions options = {});
  // The same checks on a mapping and event already open (tests, the file reader).
  static std::expected<IRacingClient, std::string> from_objects(platform::SharedMemory view,
                                                                platform::NamedEvent event,
                                                                IRacingReaderOptions options);

  // Blocks until a buffer newer than the last one is there and returns its snapshot; null when
  // the simulator has gone, stopped delivering for the silence limit, its header turned invalid,
  // the map was cut short, or `stop` was requested. After null the client is finished.
  SimStateRef next_state(std::stop_token stop = {});

  // Why the last next_state returned null.
  const std::string& end_reason() const noexcept { return end_reason_; }
  std::span<const std::byte> view() const noexcept { return view_.bytes(); }

 private:
  IRacingClient(platform::SharedMemory view, platform::NamedEvent event,
                IRacingReaderOptions options);
  // Read through the object, never the mapping (an error when the map was cut short).
  std::expected<std::int32_t, std::string> read_field(std::size_t offset) const;
  std::expected<bool, std::string> status_connected() const;
  bool silent(std::int64_t now) const noexcept;
  std::int64_t now_ticks() const;
  void wait();
  std::expected<void, std::string> rebuild_var_map(const IRacingHeader& header);
  // The document of the header's session text: the cached one while its counter stands, else the
  // text parsed anew. Null while the text does not parse (or holds no document): such a buffer
  // gives no snapshot, since the last good document may describe another session. The error is
  // a text that could not be read (the map cut short).
  std::expected<SessionDocument, std::string> session_document(const IRacingHeader& header);
  SimStateRef finish(std::string reason);

  IRacingReaderOptions options_;
  platform::SharedMemory view_;
  platform::NamedEvent data_event_;
  std::int32_t cached_session_update_ = 0;
  std::optional<std::int32_t> failed_session_update_;
  std::string failed_session_text_;  // the text that last failed, not parsed again unchanged
  SessionDocument session_info_;
  SharedVarMap var_headers_;
  std::int32_t last_buf_len_ = -1;
  std::int32_t last_tick_ = std::numeric_limits<std::int32_t>::max();
  std::optional<std::int64_t> last_data_time_;  // 100 ns units since 1601 (Windows file time)
  std::string end_reason_;
};

// Checks a header against the size of the view it came from: the variable table, the session
// text, every buffer in use and the buffer count. The message names the first field that does
// not fit.
std::expected<void, std::string> check_header(const IRacingHeader& header, std::size_t view_size);

}  // namespace sim_bridge::iracing
