// acevo-sim: publishes Assetto Corsa EVO's three shared-memory pages with a scripted lap session.
// Run it under the name AssettoCorsaEVO.exe (argv[0]) to be seen as the game:
//   acevo-sim [--physics N --graphics N --static N] [--laps N] [--lap-seconds S]... [--rate HZ]
//             [--quit-after S] [--quit-when-done]
// Prints "ready" once the pages exist and a line per completed lap; on SIGTERM/SIGINT, after
// --quit-after seconds, or after the last lap with --quit-when-done it removes its pages and ends.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "test_kit/ac_evo/acevo_game.hpp"
#include "test_kit/arguments.hpp"
#include "test_kit/game_program.hpp"
#include "test_kit/stop_signals.hpp"

namespace {
std::atomic<bool> g_stop{false};
}  // namespace

int main(int argc, char** argv) {
  using namespace test_kit::acevo;
  test_kit::Arguments app("acevo-sim");
  AcEvoScript script;
  app.option("--physics", &script.names.physics);
  app.option("--graphics", &script.names.graphics);
  app.option("--static", &script.names.statics);
  app.option("--laps", &script.laps);
  app.option("--lap-seconds", &script.lap_seconds);
  app.option("--rate", &script.rate_hz);
  app.option("--quit-after", &script.quit_after_s);
  app.flag("--quit-when-done", script.quit_when_done);
  if (auto exit = test_kit::parse_command_line(app, argc, argv)) return *exit;

  test_kit::stop_on_termination_signals(g_stop);

  auto game = AcEvoGame::create(script);
  if (!game) {
    std::cerr << "acevo-sim: " << game.error().text << std::endl;
    return 1;
  }
  (*game)->start();
  test_kit::report_laps_until_end(
      g_stop, {script.laps, script.quit_when_done, script.quit_after_s},
      [&] { return (*game)->completed(); }, [](const auto& lap) { return lap.lap_ms; });
  (*game)->quit();
  return 0;
}
