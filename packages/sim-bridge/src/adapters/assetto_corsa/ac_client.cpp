#include "sim_bridge/adapters/assetto_corsa/ac_client.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace sim_bridge::ac {
namespace {

std::span<const std::byte> head(const platform::SharedMemory& view, std::size_t n) {
  return view.bytes().first(std::min(view.size(), n));
}

bool is_open_status(std::int32_t status) { return status >= 1 && status <= 3; }

// Sleeps `step`, or only until `limit`; false when `limit` has already passed.
asio::awaitable<bool> sleep_until_limit(std::chrono::milliseconds step, SteadyTime limit) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= limit) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(std::min(limit, now + step));
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

// Opens one page once it exists at its documented size.
asio::awaitable<std::optional<platform::SharedMemory>> open_page(const std::string& name,
                                                                 std::size_t min_size,
                                                                 std::chrono::milliseconds retry,
                                                                 SteadyTime limit) {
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
  while (!is_open_status(ac_read_i32(head(*graphics, 8), graphics_at::status))) {
    if (!co_await sleep_until_limit(timing.status_retry, give_up_at)) co_return timed_out();
  }
  auto physics = co_await open_page(names.physics, kPhysicsMinSize, timing.open_retry, give_up_at);
  if (!physics) co_return timed_out();
  auto statics = co_await open_page(names.statics, kStaticMinSize, timing.open_retry, give_up_at);
  if (!statics) co_return timed_out();

  auto copied =
      std::make_shared<const AcStatic>(AcStatic::from_raw(head(*statics, kStaticCopySize)));
  if (auto version = parse_ac_version(copied->sm_version); !version) {
    co_return std::unexpected(AcOpenError{AcOpenFailure::version, version.error()});
  }
  statics->reset();

  AcClient client;
  client.timing_ = timing;
  client.statics_ = std::move(copied);
  client.physics_ =
      std::make_shared<const AcPhysics>(AcPhysics::from_raw(head(*physics, kPhysicsCopySize)));
  client.graphics_ =
      std::make_shared<const AcGraphics>(AcGraphics::from_raw(head(*graphics, kGraphicsCopySize)));
  client.physics_view_ = std::move(*physics);
  client.graphics_view_ = std::move(*graphics);
  co_return client;
}

std::int32_t AcClient::raw_status() const {
  return ac_read_i32(head(graphics_view_, 8), graphics_at::status);
}

AcChange AcClient::poll_once() {
  if (!is_open_status(raw_status())) return AcChange::status_off;
  const auto graphics_moved = [this] {
    return ac_read_i32(head(graphics_view_, 4), graphics_at::packet_id) != graphics_->packet_id;
  };
  const auto copy_graphics = [this] {
    graphics_ = std::make_shared<const AcGraphics>(
        AcGraphics::from_raw(head(graphics_view_, kGraphicsCopySize)));
  };
  if (ac_read_i32(head(physics_view_, 4), physics_at::packet_id) != physics_->packet_id) {
    physics_ = std::make_shared<const AcPhysics>(
        AcPhysics::from_raw(head(physics_view_, kPhysicsCopySize)));
    if (graphics_moved()) copy_graphics();
    return AcChange::changed;
  }
  if (graphics_moved()) {
    copy_graphics();
    return AcChange::changed;
  }
  return AcChange::timed_out;
}

asio::awaitable<AcChange> AcClient::wait_for_change(SteadyTime give_up_at,
                                                    const std::atomic<bool>* cancel) {
  for (;;) {
    if (cancel != nullptr && cancel->load()) co_return AcChange::cancelled;
    const AcChange change = poll_once();
    if (change != AcChange::timed_out) co_return change;
    if (!co_await sleep_until_limit(timing_.change_poll, give_up_at)) {
      co_return AcChange::timed_out;
    }
  }
}

}  // namespace sim_bridge::ac
