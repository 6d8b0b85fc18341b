// fh6-sim: streams a scripted Forza Horizon 6 drive as Data Out datagrams to 127.0.0.1.
//   fh6-sim --port 5300 [--mode event|free] [--layout horizon|dash|sled] [--laps N]
//           [--lap-seconds S]... [--rate HZ] [--quit-after S]
// Prints "ready" once it sends, a line per completed lap, and ends on SIGTERM/SIGINT, after
// --quit-after seconds, or when an event with --laps has run out of laps.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "test_kit/arguments.hpp"
#include "test_kit/forza_horizon_6/fh6_game.hpp"
#include "test_kit/game_program.hpp"
#include "test_kit/stop_signals.hpp"

namespace {
std::atomic<bool> g_stop{false};
}  // namespace

int main(int argc, char** argv) {
  using namespace test_kit::fh6;
  test_kit::Arguments app("fh6-sim");
  std::int32_t port = 5300;
  std::string mode = "event", layout = "horizon";
  Fh6Script script;
  double quit_after = 0.0;
  app.option("--port", &port).required().range(1, 65535);
  app.option("--mode", &mode).one_of({"event", "free"});
  app.option("--layout", &layout).one_of({"horizon", "dash", "sled"});
  app.option("--laps", &script.laps);
  app.option("--lap-seconds", &script.lap_seconds);
  app.option("--rate", &script.rate_hz);
  app.option("--quit-after", &quit_after);
  if (auto exit = test_kit::parse_command_line(app, argc, argv)) return *exit;
  script.event = mode == "event";
  script.layout = layout == "horizon" ? Fh6Layout::horizon
                  : layout == "dash"  ? Fh6Layout::dash
                                      : Fh6Layout::sled;

  test_kit::stop_on_termination_signals(g_stop);

  // An event ends after its laps; free roam never does.
  const test_kit::ProgramEnd end{script.laps, script.event, quit_after};
  auto game = Fh6Game::start(script, static_cast<std::uint16_t>(port));
  if (!game) {
    std::cerr << "fh6-sim: " << game.error().text << std::endl;
    return 1;
  }
  test_kit::report_laps_until_end(
      g_stop, end, [&] { return (*game)->completed_laps(); },
      [](const auto& lap) { return lap.lap_seconds; });
  (*game)->quit();
  return 0;
}
