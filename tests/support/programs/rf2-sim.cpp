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
#include "test_kit/game_program.hpp"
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
  test_kit::report_laps_until_end(
      g_stop, {script.laps, script.quit_when_done, script.quit_after_s},
      [&] { return (*game)->completed(); }, [](const auto& lap) { return lap.lap_seconds; });
  (*game)->quit();
  return 0;
}
