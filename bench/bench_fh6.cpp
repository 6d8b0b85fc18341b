// Forza Horizon 6 Data Out hot paths, each next to a reference measured in the same run:
// - fh6_decode of a 324-byte Horizon datagram against a plain copy of its bytes; "ratio" =
//   decode / copy, and decodes per second as items.
// - the listener at 10,000 datagrams per second from the kit's sender on loopback, one subscriber
//   draining frames; counters "sent", "received", "lost" (goal: 0) and "rate" (datagrams/s sent).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "sim_bridge/adapters/forza_horizon_6/fh6_adapter.hpp"
#include "sim_bridge/adapters/forza_horizon_6/fh6_sample.hpp"
#include "test_kit/await.hpp"
#include "test_kit/forza_horizon_6/fh6_game.hpp"
#include "test_kit/udp_sender.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace kit = test_kit::fh6;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using test_kit::await;

std::vector<std::byte> scripted_datagram() {
  kit::Fh6Script script;
  kit::Fh6Drive drive(script);
  for (int i = 0; i < 500; ++i) drive.step(1.0 / 60);
  return kit::encode_datagram(drive.fields(), kit::Fh6Layout::horizon);
}

void BM_Fh6DecodeVsCopy(benchmark::State& state) {
  const auto datagram = scripted_datagram();
  std::vector<std::byte> copy(datagram.size());
  Clock::duration decode{}, plain{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto sample = sim_bridge::fh6::fh6_decode(datagram);
    benchmark::DoNotOptimize(sample);
    const auto t1 = Clock::now();
    std::memcpy(copy.data(), datagram.data(), datagram.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    decode += t1 - t0;
    plain += t2 - t1;
  }
  state.counters["ratio"] = seconds(decode) / seconds(plain);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Fh6DecodeVsCopy);

// A loopback UDP port the kernel just handed out.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

void BM_Fh6NoLossAt10kPerSecond(benchmark::State& state) {
  const std::uint16_t port = free_port();
  auto adapter = sim_bridge::make_fh6_adapter(port);
  auto receiver = await(adapter->subscribe_telemetry());
  auto sender = test_kit::UdpSender::open("127.0.0.1", port);
  if (port == 0 || !receiver || !sender || !await(adapter->connect())) {
    state.SkipWithError("could not listen");
    return;
  }
  kit::Fh6Fields fields;
  fields.race_on = 1;
  constexpr std::uint32_t kCount = 10000;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> received{0};
  std::jthread drain([&] {
    std::uint64_t expected = 1;
    while (!done.load() || receiver->len() > 0) {
      auto update = receiver->recv_for(std::chrono::milliseconds(50));
      if (update && update->frame.timestampMs >= expected) {
        received.fetch_add(1);
        expected = update->frame.timestampMs + 1;
      }
    }
  });
  double rate = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::uint32_t i = 1; i <= kCount; ++i) {
      // Paced on absolute times: datagram i leaves at start + i × 100 µs.
      const auto due = start + std::chrono::microseconds(100) * i;
      while (Clock::now() < due) {
      }
      fields.timestamp_ms = i;
      (void)sender->send(kit::encode_datagram(fields, kit::Fh6Layout::horizon));
    }
    rate = kCount / seconds(Clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  done.store(true);
  drain.join();
  (void)await(adapter->disconnect());
  state.counters["sent"] = kCount;
  state.counters["received"] = static_cast<double>(received.load());
  state.counters["lost"] = static_cast<double>(kCount - received.load());
  state.counters["rate"] = rate;
}
BENCHMARK(BM_Fh6NoLossAt10kPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
