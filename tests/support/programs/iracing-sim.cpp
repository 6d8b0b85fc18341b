// iracing-sim: publishes iRacing's memory map and data-valid event with a scripted session, a
// real memory-map dump or an .ibt file. Run it under the name iRacingSim64DX11.exe (argv[0]) to
// be seen as the game:
//   iracing-sim [--mapping NAME --event NAME] [--dump FILE | --ibt FILE] [--laps N]
//               [--lap-seconds S]... [--last-lap-delay FRAMES] [--pit-on-lap N] [--rate HZ]
//               [--quit-after S] [--quit-when-done]
// Prints "ready" once the map shows valid data and a line per completed lap; on SIGTERM/SIGINT,
// after --quit-after seconds, or after the last lap with --quit-when-done it clears its status
// bit, removes its objects and ends.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "test_kit/arguments.hpp"
#include "test_kit/game_program.hpp"
#include "test_kit/iracing/iracing_game.hpp"
#include "test_kit/stop_signals.hpp"

namespace {
std::atomic<bool> g_stop{false};
}  // namespace

int main(int argc, char** argv) {
  using namespace test_kit::iracing;
  test_kit::Arguments app("iracing-sim");
  IRacingScript script;
  std::string dump, ibt;
  app.option("--mapping", &script.names.mapping);
  app.option("--event", &script.names.event);
  app.option("--dump", &dump);
  app.option("--ibt", &ibt);
  app.option("--laps", &script.laps);
  app.option("--lap-seconds", &script.lap_seconds);
  app.option("--last-lap-delay", &script.last_lap_delay_frames);
  app.option("--pit-on-lap", &script.pit_on_lap);
  app.option("--rate", &script.rate_hz);
  app.option("--quit-after", &script.quit_after_s);
  app.flag("--quit-when-done", script.quit_when_done);
  if (auto exit = test_kit::parse_command_line(app, argc, argv)) return *exit;
  if (!dump.empty()) {
    script.source = IRacingScript::Source::dump;
    script.file = dump;
  } else if (!ibt.empty()) {
    script.source = IRacingScript::Source::ibt;
    script.file = ibt;
  }

  test_kit::stop_on_termination_signals(g_stop);

  auto game = IRacingGame::create(script);
  if (!game) {
    std::cerr << "iracing-sim: " << game.error().text << std::endl;
    return 1;
  }
  (*game)->start();
  test_kit::report_laps_until_end(
      g_stop, {script.laps, script.quit_when_done, script.quit_after_s},
      [&] { return (*game)->completed(); }, [](const auto& lap) { return lap.seconds; });
  (*game)->quit();
  return 0;
}
