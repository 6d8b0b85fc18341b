// test-sim: plays a game's side from the command line, for tests, demos and manual checks.
//   test-sim idle                          sleep until stopped (run under a game's image name)
//   test-sim publish --mapping N --size B [--event E] [--lock-mapping L --lock-event LE]
//                    [--rate HZ] [--duration-ms MS] [--keep]
//   test-sim hold-lock --lock-mapping L --lock-event LE --hold-ms MS
//   test-sim signal --event E [--count N] [--interval-ms MS]
//   test-sim udp --port P [--host H] [--size B] [--count N] [--rate HZ]
//   test-sim hold-file-lock --path F [--hold-ms MS]
// Every command prints "ready" once its objects exist, and ends cleanly when asked to quit
// (SIGTERM/SIGINT; on Windows a console control event or its quit event).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "test_kit/arguments.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/stop_signals.hpp"
#include "test_kit/udp_sender.hpp"

namespace {

std::atomic<bool> g_stop{false};

void install_handlers() { test_kit::stop_on_termination_signals(g_stop); }

void ready() { std::cout << "ready" << std::endl; }

// Sleeps in small steps so a stop request is seen quickly; false when asked to stop.
bool sleep_unless_stopped(std::chrono::steady_clock::time_point until) {
  while (!g_stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(5)));
  }
  return false;
}

int fail(const platform::Error& e) {
  std::cerr << "test-sim: " << e.text << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  install_handlers();
  test_kit::Arguments app("test-sim");
  app.command("idle");

  std::string mapping, event, lock_mapping, lock_event, host = "127.0.0.1", path;
  std::size_t size = 0;
  double rate = 60.0;
  std::int64_t duration_ms = 0, hold_ms = 0, interval_ms = 10;
  std::int64_t count = 1;
  bool keep = false;
  std::int32_t port = 0;

  auto& publish = app.command("publish");
  publish.option("--mapping", &mapping).required();
  publish.option("--size", &size).required().positive();
  publish.option("--event", &event);
  publish.option("--lock-mapping", &lock_mapping);
  publish.option("--lock-event", &lock_event);
  publish.option("--rate", &rate).positive();
  publish.option("--duration-ms", &duration_ms);
  publish.flag("--keep", keep);  // leave the objects in place at exit

  auto& hold = app.command("hold-lock");
  hold.option("--lock-mapping", &lock_mapping).required();
  hold.option("--lock-event", &lock_event).required();
  hold.option("--hold-ms", &hold_ms).required();

  auto& signal = app.command("signal");
  signal.option("--event", &event).required();
  signal.option("--count", &count);
  signal.option("--interval-ms", &interval_ms);

  auto& udp = app.command("udp");
  udp.option("--host", &host);
  udp.option("--port", &port).required().range(1, 65535);
  udp.option("--size", &size);
  udp.option("--count", &count);
  udp.option("--rate", &rate).positive();

  auto& file_lock = app.command("hold-file-lock");
  file_lock.option("--path", &path).required();
  file_lock.option("--hold-ms", &hold_ms);

  if (auto exit = test_kit::parse_command_line(app, argc, argv)) return *exit;
  const std::string& command = app.command_given();
  using clock = std::chrono::steady_clock;
  const auto forever = clock::time_point::max();

  if (command == "idle") {
    ready();
    sleep_unless_stopped(forever);
    return 0;
  }

  if (command == "publish") {
    test_kit::Publisher pub;
    auto bytes = pub.add_mapping(mapping, size);
    if (!bytes) return fail(bytes.error());
    if (!event.empty()) {
      if (auto ok = pub.add_event(event); !ok) return fail(ok.error());
    }
    if (!lock_mapping.empty() && !lock_event.empty()) {
      if (auto ok = pub.add_lock(lock_mapping, lock_event); !ok) return fail(ok.error());
    }
    ready();
    // Each tick fills the region with the tick's low byte after an 8-byte tick counter, so a
    // reader can tell a torn copy from a whole one.
    std::vector<std::byte> frame(size);
    const auto period =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const auto end =
        duration_ms > 0 ? clock::now() + std::chrono::milliseconds(duration_ms) : forever;
    auto next = clock::now();
    for (std::uint64_t tick = 1; !g_stop.load() && clock::now() < end; ++tick) {
      std::memset(frame.data(), static_cast<int>(tick & 0xFF), frame.size());
      std::memcpy(frame.data(), &tick, std::min(sizeof(tick), frame.size()));
      pub.write(mapping, 0, frame);
      if (!event.empty()) (void)pub.signal(event);
      next += period;
      if (!sleep_unless_stopped(std::min(next, end))) break;
    }
    if (keep) {
      // Leaving the objects means forgetting them rather than removing them.
      std::_Exit(0);
    }
    return 0;
  }

  if (command == "hold-lock") {
    auto lock = test_kit::GameLock::open(lock_mapping, lock_event);
    if (!lock) return fail(lock.error());
    if (!lock->acquire(std::chrono::milliseconds(5000))) {
      std::cerr << "test-sim: lock not obtained" << std::endl;
      return 1;
    }
    ready();
    sleep_unless_stopped(clock::now() + std::chrono::milliseconds(hold_ms));
    lock->release();
    return 0;
  }

  if (command == "signal") {
    auto e = platform::NamedEvent::create(event);
    if (!e) return fail(e.error());
    ready();
    for (std::int64_t i = 0; i < count && !g_stop.load(); ++i) {
      if (auto ok = e->set(); !ok) return fail(ok.error());
      if (i + 1 < count)
        sleep_unless_stopped(clock::now() + std::chrono::milliseconds(interval_ms));
    }
    return 0;
  }

  if (command == "udp") {
    auto sender = test_kit::UdpSender::open(host, static_cast<std::uint16_t>(port));
    if (!sender) return fail(sender.error());
    ready();
    std::vector<std::byte> datagram(std::max<std::size_t>(size, 4));
    const auto period =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = clock::now();
    for (std::uint32_t seq = 0; seq < static_cast<std::uint64_t>(count) && !g_stop.load(); ++seq) {
      for (int b = 0; b < 4; ++b) datagram[b] = static_cast<std::byte>((seq >> (8 * b)) & 0xFF);
      if (auto ok = sender->send(datagram); !ok) return fail(ok.error());
      next += period;
      sleep_unless_stopped(next);
    }
    return 0;
  }

  if (command == "hold-file-lock") {
    auto lock = platform::FileLock::acquire(path);
    if (!lock) return fail(lock.error());
    ready();
    sleep_unless_stopped(hold_ms > 0 ? clock::now() + std::chrono::milliseconds(hold_ms) : forever);
    return 0;
  }
  return 2;
}
