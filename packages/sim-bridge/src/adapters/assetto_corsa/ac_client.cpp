/*
 * Follows a running game through three shared memory pages and holds decoded snapshots of them.
 * open() waits for the graphics page, then for a status of 1 to 3, then for the other two pages,
 * and copies the static page just once. After that wait_for_change() repeats poll_once(), which
 * compares the packet ids in the pages with those of the held snapshots and decodes a page again
 * when its id differs. A new snapshot replaces the old object instead of changing it. Both waits
 * are bounded by a time limit.
 */
#include "sim_bridge/adapters/assetto_corsa/ac_client.hpp"

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace sim_bridge::ac {
namespace {

// The first `N` bytes of a page (fewer when the page is shorter), read through the object rather
// than the mapping: a page cut short after it was mapped gives nothing instead of a SIGBUS.
template <std::size_t N>
struct PageHead {
  std::array<std::byte, N> bytes{};
  std::size_t size = 0;
  std::span<const std::byte> span() const { return std::span(bytes).first(size); }
};

template <std::size_t N>
std::optional<PageHead<N>> head(const platform::SharedMemory& view) {
  PageHead<N> out;
  // A page shorter than N leaves the tail of `bytes` zero and `size` below N; span() covers just
  // the bytes read.
  out.size = std::min(view.size(), N);
  if (!view.read(0, std::span(out.bytes).first(out.size))) return std::nullopt;
  return out;
}

// A 32-bit word of a page's first bytes; nothing when the page can no longer be read.
std::optional<std::int32_t> word_at(const platform::SharedMemory& view, std::size_t offset) {
  // Eight bytes hold two words, so offsets up to 4 work; beyond that ac_read_i32 gives 0.
  auto h = head<8>(view);
  if (!h) return std::nullopt;
  return ac_read_i32(h->span(), offset);
}

bool is_open_status(std::int32_t status) { return status >= 1 && status <= 3; }

// Sleeps `step`, or only until `limit`; false when `limit` has already passed.
asio::awaitable<bool> sleep_until_limit(std::chrono::milliseconds step, SteadyTime limit) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= limit) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // With 30 ms left and a 100 ms step this sleeps 30 ms and still returns true, so the caller gets
  // one more try at the limit.
  timer.expires_at(std::min(limit, now + step));
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

// Opens one page once it exists at its documented size.
asio::awaitable<std::optional<platform::SharedMemory>> open_page(const std::string& name,
                                                                 std::size_t min_size,
                                                                 std::chrono::milliseconds retry,
                                                                 SteadyTime limit) {
  // Tries before looking at the clock, so even a limit already past allows one attempt. `name` is
  // a reference and has to outlive the coroutine; open() holds its names in its own frame.
  for (;;) {
    auto view = platform::open_readonly(name, min_size);
    if (view) co_return std::move(*view);
    if (!co_await sleep_until_limit(retry, limit)) co_return std::nullopt;
  }
}

}  // namespace

AcPageNames AcPageNames::with_prefix(std::string_view prefix) {
  AcPageNames names;
  const std::string p(prefix);
  names.physics = "Local\\" + p + "acpmf_physics";
  names.graphics = "Local\\" + p + "acpmf_graphics";
  names.statics = "Local\\" + p + "acpmf_static";
  return names;
}

asio::awaitable<std::expected<AcClient, AcOpenError>> AcClient::open(AcPageNames names,
                                                                     AcClientTiming timing,
                                                                     SteadyTime give_up_at) {
  const auto timed_out = [] { return std::unexpected(AcOpenError{AcOpenFailure::timed_out, {}}); };
  auto graphics =
      co_await open_page(names.graphics, kGraphicsMinSize, timing.open_retry, give_up_at);
  if (!graphics) co_return timed_out();
  for (;;) {
    const auto status = word_at(*graphics, graphics_at::status);
    if (!status) co_return timed_out();  // cut short while the game was in its menus
    if (is_open_status(*status)) break;
    if (!co_await sleep_until_limit(timing.status_retry, give_up_at)) co_return timed_out();
  }
  auto physics = co_await open_page(names.physics, kPhysicsMinSize, timing.open_retry, give_up_at);
  if (!physics) co_return timed_out();
  auto statics = co_await open_page(names.statics, kStaticMinSize, timing.open_retry, give_up_at);
  if (!statics) co_return timed_out();

  // All three copies are taken before anything is decoded; a page that can no longer be read
  // counts as timed_out.
  const auto static_bytes = head<kStaticCopySize>(*statics);
  const auto physics_bytes = head<kPhysicsCopySize>(*physics);
  const auto graphics_bytes = head<kGraphicsCopySize>(*graphics);
  if (!static_bytes || !physics_bytes || !graphics_bytes) co_return timed_out();
  auto copied = std::make_shared<const AcStatic>(AcStatic::from_raw(static_bytes->span()));
  if (auto version = parse_ac_version(copied->sm_version); !version) {
    co_return std::unexpected(AcOpenError{AcOpenFailure::version, version.error()});
  }
  statics->reset();

  AcClient client;
  client.timing_ = timing;
  client.statics_ = std::move(copied);
  client.physics_ = std::make_shared<const AcPhysics>(AcPhysics::from_raw(physics_bytes->span()));
  client.graphics_ =
      std::make_shared<const AcGraphics>(AcGraphics::from_raw(graphics_bytes->span()));
  // Starts the session clock from the opening snapshot, so the first poll has a time to measure
  // from.
  client.clock_.step(client.graphics_->session_time_left, client.graphics_->status == kStatusLive,
                     std::chrono::steady_clock::now());
  client.physics_view_ = std::move(*physics);
  client.graphics_view_ = std::move(*graphics);
  co_return client;
}

std::optional<std::int32_t> AcClient::raw_status() const {
  return word_at(graphics_view_, graphics_at::status);
}

AcChange AcClient::poll_once() {
  const auto status = raw_status();
  if (!status) return AcChange::lost;
  if (!is_open_status(*status)) return AcChange::status_off;
  const auto graphics_id = word_at(graphics_view_, graphics_at::packet_id);
  const auto physics_id = word_at(physics_view_, physics_at::packet_id);
  if (!graphics_id || !physics_id) return AcChange::lost;
  // Compared with the id inside the held copy, not with the last word seen. If the game writes
  // between this check and the copy, the newer id is the one remembered.
  const bool graphics_moved = *graphics_id != graphics_->packet_id;
  if (*physics_id == physics_->packet_id && !graphics_moved) return AcChange::timed_out;
  if (*physics_id != physics_->packet_id) {
    auto bytes = head<kPhysicsCopySize>(physics_view_);
    if (!bytes) return AcChange::lost;
    physics_ = std::make_shared<const AcPhysics>(AcPhysics::from_raw(bytes->span()));
  }
  if (graphics_moved) {
    auto bytes = head<kGraphicsCopySize>(graphics_view_);
    if (!bytes) return AcChange::lost;
    graphics_ = std::make_shared<const AcGraphics>(AcGraphics::from_raw(bytes->span()));
    // The clock moves only with a new graphics copy, as session_time_left comes from that page.
    clock_.step(graphics_->session_time_left, graphics_->status == kStatusLive,
                std::chrono::steady_clock::now());
  }
  return AcChange::changed;
}

asio::awaitable<AcChange> AcClient::wait_for_change(SteadyTime give_up_at,
                                                    const std::atomic<bool>* cancel) {
  for (;;) {
    // Looked at once per round, so a cancel may go unnoticed for one change_poll sleep. The flag
    // must outlive the wait.
    if (cancel != nullptr && cancel->load()) co_return AcChange::cancelled;
    const AcChange change = poll_once();
    if (change != AcChange::timed_out) co_return change;
    if (!co_await sleep_until_limit(timing_.change_poll, give_up_at)) {
      co_return AcChange::timed_out;
    }
  }
}

}  // namespace sim_bridge::ac
