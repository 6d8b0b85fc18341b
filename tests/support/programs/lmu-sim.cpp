// Plays Le Mans Ultimate's side of its shared-memory interface with a scripted session, so the
// adapter and the recorder can be driven end to end. Run it under the name LMU.exe (a symlink or
// argv[0]) to be seen as the game:
//   lmu-sim --laps 3 --lap-seconds 20 --rate 60 [--cars 4] [--prefix P] [--quit-when-done]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_kit/lmu/lmu_game.hpp"
#include "test_kit/stop_signals.hpp"

namespace {

std::atomic<bool> g_interrupted{false};

template <class T>
std::atomic_ref<T> at(T& field) {
  return std::atomic_ref<T>(field);
}

std::string text_of(const char (&field)[64]) { return std::string(field, strnlen(field, 64)); }

}  // namespace

int main(int argc, char** argv) {
  using namespace test_kit::lmu;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto script = parse_lmu_sim_arguments(args);
  if (!script) {
    std::fprintf(stderr, "lmu-sim: %s\n", script.error().text.c_str());
    return 2;
  }
  const bool quit_when_done = script->quit_when_done;
  const double quit_after = script->quit_after_s;
  const std::int32_t laps = script->laps;
  const LmuObjectNames names = script->names;

  auto game = LmuGame::create(*script);
  if (!game) {
    std::fprintf(stderr, "lmu-sim: %s\n", game.error().text.c_str());
    return 1;
  }
  auto control = platform::create_or_open(names.control(), sizeof(LmuControlBlock));
  if (!control) {
    std::fprintf(stderr, "lmu-sim: %s\n", control.error().text.c_str());
    return 1;
  }
  auto* block = reinterpret_cast<LmuControlBlock*>(control->view.writable_data());
  at(block->pid).store(platform::current_pid());
  test_kit::stop_on_termination_signals(g_interrupted);

  const auto record = [block](const LmuSession& s) {
    at(block->frames).store(s.frames());
    at(block->player_lap).store(s.player_lap_number());
    at(block->session_time).store(s.session_time());
    at(block->paused).store(s.paused() ? 1 : 0);
  };
  // Each frame is counted as it is published, not when this loop next looks: a test that kills the
  // game reads the time of its last frame here.
  (*game)->control(record);
  (*game)->set_frame_observer(record);
  (*game)->start();
  // Taken before "ready": a command sent the moment the test sees ready must not count as
  // already applied.
  std::uint32_t applied = at(block->command_seq).load();
  at(block->ready).store(1);
  std::fprintf(stdout, "lmu-sim: publishing %s at %.0f Hz\n", names.data.c_str(), script->rate_hz);
  std::fflush(stdout);

  const auto started = std::chrono::steady_clock::now();
  bool quit = false;
  while (!quit && !g_interrupted.load()) {
    const std::uint32_t seq = at(block->command_seq).load();
    if (seq != applied) {
      const auto command = static_cast<LmuCommand>(block->command);
      const std::int32_t arg = block->arg;
      switch (command) {
        case LmuCommand::pause:
          (*game)->control([](LmuSession& s) { s.set_paused(true); });
          break;
        case LmuCommand::resume:
          (*game)->control([](LmuSession& s) { s.set_paused(false); });
          break;
        case LmuCommand::pause_at: {
          const double t = block->pause_at;
          (*game)->control([t](LmuSession& s) { s.pause_at(t); });
          break;
        }
        case LmuCommand::enter_pits:
          (*game)->control([](LmuSession& s) { s.enter_pits(); });
          break;
        case LmuCommand::track_limits:
          (*game)->control([](LmuSession& s) { s.track_limits(); });
          break;
        case LmuCommand::change_session:
          (*game)->control([arg](LmuSession& s) { s.change_session(arg); });
          break;
        case LmuCommand::yellow_flag:
          (*game)->control(
              [arg](LmuSession& s) { s.set_yellow_flag(static_cast<std::int8_t>(arg)); });
          break;
        case LmuCommand::change_car: {
          LmuCarScript car;
          car.veh_filename = text_of(block->texts[0]);
          car.vehicle_name = text_of(block->texts[1]);
          car.model = text_of(block->texts[2]);
          car.vehicle_class = text_of(block->texts[3]);
          (*game)->control([&car](LmuSession& s) {
            car.driver = s.script().car_scripts[s.script().player_slot].driver;
            s.change_car(car);
          });
          break;
        }
        case LmuCommand::freeze:
          (*game)->set_frozen(true);
          break;
        case LmuCommand::unfreeze:
          (*game)->set_frozen(false);
          break;
        case LmuCommand::hold_lock:
          (*game)->hold_lock();
          break;
        case LmuCommand::release_lock:
          (*game)->release_lock();
          break;
        case LmuCommand::quit:
          quit = true;
          break;
        case LmuCommand::none:
          break;
      }
      applied = seq;
      at(block->ack_seq).store(seq);
    }
    if (quit_after > 0.0 &&
        std::chrono::steady_clock::now() - started > std::chrono::duration<double>(quit_after)) {
      quit = true;
    }
    if (quit_when_done && laps > 0) {
      bool done = false;
      (*game)->control([&](LmuSession& s) { done = s.player_laps_in_scoring() >= laps; });
      quit = quit || done;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  (*game)->quit();
  control->view.reset();
  (void)platform::remove_shared_memory(names.control());
  return 0;
}
