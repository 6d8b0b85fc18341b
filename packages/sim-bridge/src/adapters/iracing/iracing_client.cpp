// Connecting to iRacing's memory map and taking snapshots of its newest buffer.
#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <support/log.hpp>
#include <support/time.hpp>

#include "sim_bridge/adapters/iracing/iracing_reader.hpp"

namespace sim_bridge::iracing {
namespace {

constexpr std::string_view kLogTarget = "sim_bridge::adapters::iracing::rivlet_adapter";

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffset = 116'444'736'000'000'000;

// Every read of the map goes through the object, not the mapping: a map cut short after it was
// mapped gives an error instead of a SIGBUS.
std::expected<IRacingHeader, std::string> read_header(const platform::SharedMemory& view) {
  std::array<std::byte, kHeaderSize> bytes{};
  if (auto read = view.read(0, bytes); !read) return std::unexpected(read.error().text);
  return IRacingHeader::copy_from(bytes.data());
}

std::expected<std::int32_t, std::string> read_word(const platform::SharedMemory& view,
                                                   std::size_t offset) {
  std::array<std::byte, 4> bytes{};
  if (auto read = view.read(offset, bytes); !read) return std::unexpected(read.error().text);
  return load_unchecked<std::int32_t>(bytes.data());
}

std::string gave_up(std::string_view what, std::chrono::milliseconds wait) {
  return fmt::format("iRacing {} within {} ms", what, wait.count());
}

std::string cut_short(const std::string& why) {
  return "iRacing memory map can no longer be read: " + why;
}

// Suspends only the awaiting coroutine; the executor's thread stays free for other work.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Retries after any open error and has no deadline of its own, so it returns only once the mapping
// opens. The name is copied because later attempts run after a suspension, when the caller's
// characters may be gone.
asio::awaitable<platform::SharedMemory> open_file_mapping_retry(std::chrono::milliseconds retry,
                                                                std::string_view name) {
  const std::string owned(name);
  while (true) {
    auto view = platform::open_readonly(owned);
    if (view) co_return std::move(*view);
    co_await sleep_for(retry);
  }
}

// The result is dropped because a signal and a timeout lead to the same step: the caller looks at
// the buffers again.
void wait_for_data_event(std::chrono::milliseconds timeout, platform::NamedEvent& event) {
  (void)event.wait(timeout);
}

// Checks that each block the header describes lies inside the map, before its offsets and lengths
// are used to size vectors and reads. Sums are made in 64 bits, as two large 32-bit values could
// overflow.
std::expected<void, std::string> check_header(const IRacingHeader& h, std::size_t view_size) {
  const auto size = static_cast<std::int64_t>(view_size);
  auto past_end = [&](std::string_view what, std::int64_t offset, std::int64_t length) {
    return fmt::format("{} ({} bytes at offset {}) lies outside the {}-byte memory map", what,
                       length, offset, view_size);
  };
  if (h.num_vars() < 0) return std::unexpected(fmt::format("num_vars is {}", h.num_vars()));
  const std::int64_t table = std::int64_t{h.num_vars()} * std::int64_t{kVarHeaderSize};
  if (h.var_header_offset() < 0 || h.var_header_offset() + table > size) {
    return std::unexpected(past_end("the variable table", h.var_header_offset(), table));
  }
  if (h.session_info_len() < 0 || h.session_info_offset() < 0 ||
      std::int64_t{h.session_info_offset()} + h.session_info_len() > size) {
    return std::unexpected(
        past_end("the session information", h.session_info_offset(), h.session_info_len()));
  }
  // Bounds the index given to buf_offset and tick_count, here and in next_state.
  if (h.num_buf() < 0 || h.num_buf() > static_cast<std::int32_t>(kMaxBuffers)) {
    return std::unexpected(fmt::format("num_buf is {} (at most {})", h.num_buf(), kMaxBuffers));
  }
  if (h.buf_len() < 0) return std::unexpected(fmt::format("buf_len is {}", h.buf_len()));
  // next_state starts from buffer 0 even when num_buf is 0, so that buffer is checked in that case
  // too.
  const std::int32_t used = std::max(h.num_buf(), 1);
  for (std::int32_t i = 0; i < used; ++i) {
    const std::int32_t offset = h.buf_offset(static_cast<std::size_t>(i));
    if (offset < 0 || std::int64_t{offset} + h.buf_len() > size) {
      return std::unexpected(past_end(fmt::format("variable buffer {}", i), offset, h.buf_len()));
    }
  }
  return {};
}

IRacingClient::IRacingClient(platform::SharedMemory view, platform::NamedEvent event,
                             IRacingReaderOptions options)
    : options_(std::move(options)), view_(std::move(view)), data_event_(std::move(event)) {}

// Drops the shared references, then the event and the view.
IRacingClient::~IRacingClient() {
  var_headers_.reset();
  session_info_.reset();
  data_event_.reset();
  view_.reset();
}

// Takes over both handles and tests the map in order: size, readability, version, then layout. The
// size comes first because the header read needs kHeaderSize bytes, and the version precedes the
// layout because the offsets have a known meaning only in the supported format.
std::expected<IRacingClient, std::string> IRacingClient::from_objects(
    platform::SharedMemory view, platform::NamedEvent event, IRacingReaderOptions options) {
  if (view.size() < kHeaderSize) {
    return std::unexpected(
        fmt::format("iRacing memory map is too small: {} bytes, the header alone needs {}",
                    view.size(), kHeaderSize));
  }
  const auto read = read_header(view);
  if (!read) return std::unexpected(cut_short(read.error()));
  const IRacingHeader& h = *read;
  if (h.version() != kSupportedVersion) {
    return std::unexpected(fmt::format("iRacing SDK version mismatch: expected {}, received {}",
                                       kSupportedVersion, h.version()));
  }
  if (auto ok = check_header(h, view.size()); !ok) {
    return std::unexpected("iRacing memory map header is invalid: " + ok.error());
  }
  return IRacingClient(std::move(view), std::move(event), std::move(options));
}

// Goes through three stages, map, event and connected status, under one shared deadline. Each
// stage tries once before looking at the clock, so a connect_wait of 0 still succeeds when
// everything is ready.
asio::awaitable<std::expected<IRacingClient, std::string>> IRacingClient::connect(
    IRacingReaderOptions options) {
  // No lambdas here: g++ 12 mishandles those that capture a coroutine's locals.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_wait;
  std::optional<platform::SharedMemory> view;
  while (true) {
    if (auto opened = platform::open_readonly(options.mapping_name)) {
      view.emplace(std::move(*opened));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(gave_up("memory map did not open", options.connect_wait));
    }
    co_await sleep_for(options.retry_interval);
  }
  platform::NamedEvent event;
  while (true) {
    auto opened = platform::NamedEvent::open(options.event_name);
    if (opened) {
      event = std::move(*opened);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(gave_up("data-valid event did not open", options.connect_wait));
    }
    co_await sleep_for(options.retry_interval);
  }
  // The status word needs the header's first bytes; a shorter map is refused below.
  if (view->size() >= kHeaderSize) {
    // Polls ten times as often as the open retries, but at least 1 ms apart: a retry of 200 ms
    // gives 20 ms, while 5 ms would divide to 0.
    const auto poll = std::max(std::chrono::milliseconds(1), options.retry_interval / 10);
    for (;;) {
      const auto status = read_word(*view, header::status);
      if (!status) break;  // from_objects reports the map cut short
      if ((*status & kStatusConnected) != 0) break;
      // Still in its menus, or a map that never says connected.
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return std::unexpected(
            gave_up("did not report a connected session", options.connect_wait));
      }
      (void)event.wait(std::chrono::milliseconds(0));
      co_await sleep_for(poll);
    }
  }
  auto client = from_objects(std::move(*view), std::move(event), std::move(options));
  co_return client;
}

std::expected<std::int32_t, std::string> IRacingClient::read_field(std::size_t offset) const {
  return read_word(view_, offset);
}

std::expected<bool, std::string> IRacingClient::status_connected() const {
  auto status = read_field(header::status);
  if (!status) return std::unexpected(status.error());
  return (*status & kStatusConnected) != 0;
}

// Turns a nanosecond count since 1970 into 100 ns units since 1601; the first instant of 1970
// gives the offset itself.
std::int64_t IRacingClient::now_ticks() const {
  const auto now =
      options_.clock ? options_.clock->now() : support::time::real_system_clock().now();
  return now.time_since_epoch().count() / 100 + kFileTimeEpochOffset;
}

// False until a first sample sets last_data_time_. A limit of 30 s is 300,000,000 units, and
// reaching it exactly counts as silent. A clock set back before the last sample counts too, since
// the age is then unknown.
bool IRacingClient::silent(std::int64_t now) const noexcept {
  if (!last_data_time_) return false;
  const std::int64_t limit = options_.silence_limit.count() / 100;
  return now < *last_data_time_ || now - *last_data_time_ >= limit;
}

// Without a hook this blocks the calling thread for up to event_wait, which bounds how long
// next_state can take to notice a stop request.
void IRacingClient::wait() {
  if (options_.wait_hook) {
    options_.wait_hook(options_.event_wait);
  } else {
    wait_for_data_event(options_.event_wait, data_event_);
  }
}

// Builds a new table instead of changing the old one, which earlier snapshots may share.
// last_buf_len_ is set last, so a failed read leaves the rebuild due.
std::expected<void, std::string> IRacingClient::rebuild_var_map(const IRacingHeader& h) {
  std::vector<std::byte> table(static_cast<std::size_t>(h.num_vars()) * kVarHeaderSize);
  if (auto read = view_.read(static_cast<std::size_t>(h.var_header_offset()), table); !read) {
    return std::unexpected(read.error().text);
  }
  var_headers_ = std::make_shared<const VarMap>(build_var_map(table, h.num_vars(), h.buf_len()));
  last_buf_len_ = h.buf_len();
  return {};
}

// Has three outcomes: a document, null when the text does not parse, or an error when the map
// cannot be read. h must have passed check_header, as its length sizes the buffer.
std::expected<SessionDocument, std::string> IRacingClient::session_document(
    const IRacingHeader& h) {
  const std::int32_t update = h.session_info_update();
  // With an unchanged counter the parsed document is reused without reading the text.
  if (session_info_ && update == cached_session_update_) return session_info_;
  std::vector<std::byte> raw(static_cast<std::size_t>(h.session_info_len()));
  if (auto read = view_.read(static_cast<std::size_t>(h.session_info_offset()), raw); !read) {
    return std::unexpected(read.error().text);
  }
  std::string text = decode_cp1252(raw.data(), raw.size());
  // Skips text that has already failed to parse under this counter. Different text under the same
  // counter is parsed again, since the earlier read may have caught it half written.
  if (failed_session_update_ == update && text == failed_session_text_) return nullptr;
  auto parsed = parse_session_yaml(text);
  if (!parsed) {
    // Once per counter value: the game rewrites the text with a new counter.
    if (failed_session_update_ != update) {
      support::log::get(kLogTarget)
          ->warn(
              "iRacing session information (update {}) could not be read: {}; no snapshot until "
              "it does",
              update, parsed.error());
    }
    failed_session_update_ = update;
    failed_session_text_ = std::move(text);
    return nullptr;
  }
  failed_session_update_.reset();
  failed_session_text_.clear();
  session_info_ = std::make_shared<const YamlNode>(std::move(*parsed));
  cached_session_update_ = update;
  return session_info_;
}

SimStateRef IRacingClient::finish(std::string reason) {
  end_reason_ = std::move(reason);
  return nullptr;
}

// Loops until a sample newer than last_tick_ is copied whole, or returns null with the cause in
// end_reason_. Each pass copies and checks the header, picks the newest buffer, gets the session
// document, copies the data and verifies the tick. last_tick_ lives on between calls, so the next
// call waits for a new sample instead of returning the same one.
SimStateRef IRacingClient::next_state(std::stop_token stop) {
  if (!view_.valid()) return finish("the client is closed");
  // Nothing when the game still shows its connected status; else why the pass ends.
  const auto disconnected = [this]() -> std::optional<std::string> {
    auto connected = status_connected();
    if (!connected) return cut_short(connected.error());
    if (!*connected) return std::string("iRacing cleared its connected status");
    return std::nullopt;
  };
  if (auto why = disconnected()) return finish(std::move(*why));
  while (true) {
    if (silent(now_ticks())) return finish("no new iRacing data for 30 s");
    // One copy of the header per pass: every offset below comes from the checked copy.
    const auto read = read_header(view_);
    if (!read) return finish(cut_short(read.error()));
    const IRacingHeader& h = *read;
    if (auto ok = check_header(h, view_.size()); !ok) {
      return finish("iRacing memory map header is invalid: " + ok.error());
    }
    bool take = false;
    std::size_t chosen = 0;
    std::int32_t tick = 0;
    // The variable table is built against the buffer length, so a changed length calls for a new
    // table before a sample is taken.
    if (h.buf_len() != last_buf_len_) {
      if (auto rebuilt = rebuild_var_map(h); !rebuilt) return finish(cut_short(rebuilt.error()));
    }
    if ((h.status() & kStatusConnected) == 0) {
      // With the highest value here, the first tick seen after a reconnect only sets the baseline;
      // the next higher one is taken.
      last_tick_ = std::numeric_limits<std::int32_t>::max();
    } else {
      const std::int32_t n = h.num_buf();
      // Picks the highest tick: 41, 43, 42 chooses buffer 1. On a tie the lower index stays.
      for (std::int32_t i = 1; i < n; ++i) {
        if (h.tick_count(static_cast<std::size_t>(i)) > h.tick_count(chosen)) {
          chosen = static_cast<std::size_t>(i);
        }
      }
      tick = h.tick_count(chosen);
      // An equal tick is a sample already seen. A lower one is a counter that went back, so it
      // becomes the new baseline: after 5000, tick 10 is passed over and 11 is taken.
      if (tick <= last_tick_) {
        last_tick_ = tick;
      } else {
        // Set before the copy, so a sample dropped further down is not tried again; a higher tick
        // is needed.
        last_tick_ = tick;
        last_data_time_ = now_ticks();
        // The status may have cleared since the header was copied, so the word is read afresh.
        auto connected = status_connected();
        if (!connected) return finish(cut_short(connected.error()));
        take = *connected && !silent(now_ticks());
      }
    }
    SessionDocument document;
    if (take) {
      auto read_document = session_document(h);
      if (!read_document) return finish(cut_short(read_document.error()));
      document = std::move(*read_document);
      // A null document withholds the sample but does not end the loop, so a later rewrite of the
      // text can still be read.
      take = document != nullptr;
    }
    if (take) {
      auto state = std::make_shared<IRacingSimState>();
      state->header = h;
      state->var_headers = var_headers_;
      state->session_info = std::move(document);
      // The samples are copied into the snapshot's own storage, so they stay intact when the game
      // overwrites the buffer.
      state->data.resize(static_cast<std::size_t>(h.buf_len()));
      if (auto copied = view_.read(static_cast<std::size_t>(h.buf_offset(chosen)), state->data);
          !copied) {
        return finish(cut_short(copied.error().text));
      }
      if (options_.after_copy_hook) options_.after_copy_hook();
      // The game may have rotated round to this buffer while it was copied: then the copy mixes
      // two samples and is dropped; the newer buffer is taken on the next pass.
      const auto after =
          read_field(header::var_buf + chosen * header::descriptor_size + header::descriptor_tick);
      if (!after) return finish(cut_short(after.error()));
      if (*after == tick) return state;
    }
    // Checked on both sides of the wait, so a stop request neither starts a wait nor lets another
    // pass run after one.
    if (stop.stop_requested()) return finish("stopped");
    wait();
    if (stop.stop_requested()) return finish("stopped");
    if (auto why = disconnected()) return finish(std::move(*why));
  }
}

}  // namespace sim_bridge::iracing
