// rf2-sim: publishes the rFactor 2 shared memory map plugin's eight buffers with a scripted
// session. Run it under the name rFactor2.exe (argv[0]) to be seen as the game:
//   rf2-sim [--prefix P] [--suffix S] [--laps N] [--lap-seconds S]... [--rate HZ] [--cars N]
//           [--session N] [--quit-after S] [--quit-when-done]
// Prints "ready" once the buffers exist and a line per completed lap; on SIGTERM/SIGINT, after
// --quit-after seconds, or after the last lap with --quit-when-done it removes its buffers and
// ends.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "test_kit/arguments.hpp"
#include "test_kit/rfactor2/rf2_game.hpp"
#include "test_kit/stop_signals.hpp"

namespace {
std::atomic<bool> g_stop{false};
}  // namespace

int main(int argc, char** argv) {
  using namespace test_kit::rf2;
  test_kit::Arguments app("rf2-sim");
  Rf2Script script;
  app.option("--prefix", &script.names.prefix);
  app.option("--suffix", &script.names.suffix);
  app.option("--laps", &script.laps);
  app.option("--lap-seconds", &script.player_lap_seconds);
  app.option("--rate", &script.rate_hz);
  app.option("--cars", &script.cars);
  app.option("--session", &script.session);
  app.option("--quit-after", &script.quit_after_s);
  app.flag("--quit-when-done", script.quit_when_done);
  if (auto exit = test_kit::parse_command_line(app, argc, argv)) return *exit;

  test_kit::stop_on_termination_signals(g_stop);

  auto game = Rf2Game::create(script);
  if (!game) {
    std::cerr << "rf2-sim: " << game.error().text << std::endl;
    return 1;
  }
  (*game)->start();
  std::cout << "ready" << std::endl;
  const auto started = std::chrono::steady_clock::now();
  std::size_t reported = 0;
  while (!g_stop.load()) {
    const auto laps = (*game)->completed();
    for (; reported < laps.size(); ++reported) {
      std::cout << "lap " << laps[reported].lap << " " << laps[reported].lap_seconds << std::endl;
    }
    if (script.quit_when_done && script.laps > 0 &&
        static_cast<std::int32_t>(laps.size()) >= script.laps) {
      break;
    }
    if (script.quit_after_s > 0 && std::chrono::steady_clock::now() - started >=
                                       std::chrono::duration<double>(script.quit_after_s)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (*game)->quit();
  return 0;
}
