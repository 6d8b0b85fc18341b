#include "fh6_listener.hpp"

#include <pthread.h>
#if defined(__linux__)
#include <sys/socket.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "platform/udp_owner.hpp"
#include "sim_bridge/adapters/forza_horizon_6/fh6_layout.hpp"
#include "sim_bridge/adapters/forza_horizon_6/fh6_translate.hpp"
#include "support/log.hpp"

namespace sim_bridge::fh6 {
namespace {

// On Linux a datagram longer than the buffer is cut to the buffer silently; asking for the real
// length lets the warning name it. Elsewhere the buffer holds any datagram whole.
#if defined(__linux__)
constexpr asio::socket_base::message_flags kReceiveFlags = MSG_TRUNC;
#else
constexpr asio::socket_base::message_flags kReceiveFlags = 0;
#endif

}  // namespace

std::uint64_t Fh6Shared::now_ms() const {
  const std::int64_t ms = support::time::unix_millis(clock.now());
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool fh6_handle_datagram(Fh6Shared& shared, std::span<const std::byte> buffer,
                         std::size_t received_length) {
  if (received_length < kShortMin || received_length > kMaxLength) {
    support::log::log_throttled(
        *support::log::get(kFh6LogTarget), shared.warnings, "length", support::log::Level::Warn,
        fmt::format("Ignored invalid FH6 Data Out packet length: {}", received_length));
    return false;
  }
  auto decoded = fh6_decode(buffer.first(std::min(received_length, buffer.size())));
  if (!decoded) return false;
  shared.lap_times.apply(*decoded, shared.now_ms());
  shared.last_packet_ms.store(shared.now_ms());
  shared.heard.store(true);
  auto sample = std::make_shared<const Fh6Sample>(*decoded);
  if (auto cache = shared.latest.write()) **cache = sample;
  if (shared.stream.has_receivers()) {
    TelemetryUpdate update;
    update.frame = fh6_build_frame(*sample);
    update.published_at_ms = shared.now_ms();
    update.simulator = Simulator::ForzaHorizon6;
    // The game's own millisecond clock runs in free drive too, where the race clock stands at 0.
    update.pace_time = double(sample->timestamp_ms) / 1000.0;
    shared.stream.publish(std::move(update));
  }
  return true;
}

struct Fh6Listener::Impl {
  asio::io_context io{1};
  asio::ip::udp::socket socket{io};
  std::shared_ptr<Fh6Shared> shared;
  std::atomic<bool> cancelled{false};
  std::thread thread;
};

namespace {

// Whether a datagram from `from` may be taken: any program on the machine can send to the
// port, but only the user's own (the game) may make laps in the user's database. The verdicts
// of the last few senders are kept, since the game sends from one socket at 60 Hz.
class SenderCheck {
 public:
  bool allowed(const asio::ip::udp::endpoint& from, Fh6Shared& shared) {
    if (!from.address().is_v4()) return true;  // the socket is bound to 127.0.0.1
    const std::uint32_t address = from.address().to_v4().to_uint();
    const std::uint16_t port = from.port();
    for (const Verdict& v : verdicts_) {
      if (v.address == address && v.port == port) return v.allowed;
    }
    const platform::UdpSenderCheck check = platform::udp_sender_owner(address, port);
    Verdict verdict{address, port, check.owner == platform::UdpOwner::same_user};
    // An unknown owner is not kept: the sender's socket may show up in the table next time.
    if (check.owner != platform::UdpOwner::unknown) {
      if (verdicts_.size() == kKept) verdicts_.erase(verdicts_.begin());
      verdicts_.push_back(verdict);
    }
    if (!verdict.allowed) {
      const std::string sender = fmt::format("{}:{}", from.address().to_string(), port);
      const bool other = check.owner == platform::UdpOwner::other_user;
      support::log::log_throttled(
          *support::log::get(kFh6LogTarget), shared.warnings, other ? "foreign" : "unknown",
          support::log::Level::Warn,
          other ? fmt::format("Dropped FH6 Data Out datagrams from {}: the sending socket belongs "
                              "to another user ({})",
                              sender, check.who)
                : fmt::format("Dropped FH6 Data Out datagrams from {}: the owner of the sending "
                              "socket could not be found",
                              sender));
    }
    return verdict.allowed;
  }

 private:
  struct Verdict {
    std::uint32_t address;
    std::uint16_t port;
    bool allowed;
  };
  static constexpr std::size_t kKept = 16;
  std::vector<Verdict> verdicts_;
};

asio::awaitable<void> receive_loop(Fh6Listener::Impl& impl) {
  SenderCheck senders;
  std::vector<std::byte> buffer(kReceiveBuffer);
  asio::ip::udp::endpoint from;
  for (;;) {
    asio::error_code ec;
    std::size_t length = co_await impl.socket.async_receive_from(
        asio::buffer(buffer), from, kReceiveFlags, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::message_size) {
      // Too long for the buffer (a system that reports it so): one bad datagram, not the end of
      // listening.
      length = kReceiveBuffer;
      ec.clear();
    } else if (ec == asio::error::shut_down) {
      length = 0;
      ec.clear();
    }
    if (ec) {
      if (impl.cancelled.load()) co_return;
      support::log::get(kFh6LogTarget)->warn("FH6 Data Out receive stopped: {}", ec.message());
      impl.shared->connected.store(false);
      co_return;
    }
    // The length is checked first: bad ones cost no look-up.
    if (length >= kShortMin && length <= kMaxLength && !senders.allowed(from, *impl.shared)) {
      continue;
    }
    fh6_handle_datagram(*impl.shared, buffer, length);
  }
}

}  // namespace

Fh6Listener::Fh6Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Fh6Listener::~Fh6Listener() { stop(); }

std::expected<std::unique_ptr<Fh6Listener>, std::string> Fh6Listener::start(
    std::uint16_t port, std::shared_ptr<Fh6Shared> shared) {
  auto impl = std::make_unique<Impl>();
  impl->shared = std::move(shared);
  asio::error_code ec;
  impl->socket.open(asio::ip::udp::v4(), ec);
  if (!ec) {
    impl->socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  }
  if (ec == asio::error::address_in_use) {
    // Whoever holds the port receives the game's datagrams instead: the user must hear which.
    return std::unexpected(
        fmt::format("port {} is in use by another program ({})", port, ec.message()));
  }
  if (ec) return std::unexpected(ec.message());

  // Connected before the loop runs, so a receive error at once is not overwritten.
  impl->shared->heard.store(false);
  impl->shared->connected.store(true);
  asio::co_spawn(impl->io, receive_loop(*impl), asio::detached);
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] {
      pthread_setname_np(pthread_self(), "fh6-receive");
      raw->io.run();
    });
  } catch (const std::system_error& e) {
    impl->shared->connected.store(false);
    return std::unexpected(std::string(e.what()));
  }
  return std::unique_ptr<Fh6Listener>(new Fh6Listener(std::move(impl)));
}

void Fh6Listener::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->cancelled.store(true);
  asio::post(impl_->io, [impl = impl_.get()] {
    asio::error_code ignored;
    impl->socket.close(ignored);
  });
  impl_->thread.join();
  asio::error_code ignored;
  impl_->socket.close(ignored);
}

}  // namespace sim_bridge::fh6
