// ac-sim: publishes Assetto Corsa's three shared-memory pages (stock sizes, version 1.7) with a
// scripted lap session. Run it under the name acs.exe (argv[0]) to be seen as the game:
//   ac-sim [--physics N --graphics N --static N] [--car C --track T --layout L --session K]
//          [--laps N] [--lap-seconds S]... [--rate HZ] [--pit-on-lap N]
//          [--quit-after S] [--quit-when-done] [--fake-steam DIR]
// With --fake-steam it first writes a fake Steam installation with the game's content folder below
// DIR and prints "home <folder>": run a reader with HOME set to that folder.
// Prints "ready" once the pages exist and a line per completed lap; on SIGTERM/SIGINT, after
// --quit-after seconds, or after the last lap with --quit-when-done it removes its pages and ends.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "test_kit/arguments.hpp"
#include "test_kit/assetto_corsa/ac_content.hpp"
#include "test_kit/assetto_corsa/ac_game.hpp"
#include "test_kit/game_program.hpp"
#include "test_kit/stop_signals.hpp"

namespace {
std::atomic<bool> g_stop{false};
}  // namespace

int main(int argc, char** argv) {
  using namespace test_kit::ac;
  test_kit::Arguments app("ac-sim");
  AcScript script;
  app.option("--physics", &script.names.physics);
  app.option("--graphics", &script.names.graphics);
  app.option("--static", &script.names.statics);
  app.option("--car", &script.car_model);
  app.option("--track", &script.track);
  app.option("--layout", &script.track_configuration);
  app.option("--session", &script.session);
  app.option("--laps", &script.laps);
  app.option("--lap-seconds", &script.lap_seconds);
  app.option("--rate", &script.rate_hz);
  app.option("--pit-on-lap", &script.pit_on_lap);
  app.option("--quit-after", &script.quit_after_s);
  app.flag("--quit-when-done", script.quit_when_done);
  std::string fake_steam;
  app.option("--fake-steam", &fake_steam);
  if (auto exit = test_kit::parse_command_line(app, argc, argv)) return *exit;
  if (!fake_steam.empty()) {
    AcContentSpec spec;
    spec.car = script.car_model;
    spec.track = script.track;
    spec.layout = script.track_configuration;
    std::cout << "home " << make_fake_steam_library(fake_steam, spec).home.string() << std::endl;
  }

  test_kit::stop_on_termination_signals(g_stop);

  auto game = AcGame::create(script);
  if (!game) {
    std::cerr << "ac-sim: " << game.error().text << std::endl;
    return 1;
  }
  (*game)->start();
  bool pitted = false;
  test_kit::report_laps_until_end(
      g_stop, {script.laps, script.quit_when_done, script.quit_after_s},
      [&] { return (*game)->completed(); }, [](const auto& lap) { return lap.lap_ms; },
      [&](std::size_t done) {
        if (!pitted && script.pit_on_lap > 0 &&
            static_cast<std::int32_t>(done) == script.pit_on_lap - 1) {
          (*game)->control([](AcSession& s) { s.enter_pit_lane(); });
          pitted = true;
        }
      });
  (*game)->quit();
  return 0;
}
