// Le Mans Ultimate's side of the shared-memory interface, driven by a scripted session: a made-up
// closed track ("Pacefold Ring (Short)", one sector boundary every third of a lap), several cars
// lapping at scripted lap times, the player's completed lap appearing in scoring a few frames after
// the lap counter moves (as the game does), pit entry, track-limit steps, pause, session change,
// car change and quit. `LmuGame` runs it in this process; `LmuSimProcess` runs the `lmu-sim`
// program as another process whose image name is "LMU.exe" and controls it the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/shared_memory.hpp"
#include "test_kit/car_motion.hpp"
#include "test_kit/lmu/lmu_image.hpp"
#include "test_kit/published_files.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/temp_dir.hpp"

namespace test_kit::lmu {

// The four named objects; tests give every game its own prefix so parallel runs never meet.
struct LmuObjectNames {
  std::string data = "LMU_Data";
  std::string data_event = "LMU_Data_Event";
  std::string lock_data = "LMU_SharedMemoryLockData";
  std::string lock_event = "LMU_SharedMemoryLockEvent";

  static LmuObjectNames with_prefix(std::string_view prefix);
  // The kit's own control block of a game run as a process ("<data>_PacefoldKitControl").
  std::string control() const { return data + "_PacefoldKitControl"; }
};

struct LmuCarScript {
  std::string driver;
  std::string vehicle_name;  // entry name, also the setup folder's name
  std::string veh_filename;
  std::string model;
  std::string vehicle_class = "Hypercar";
  double lap_seconds = 90.0;
};

struct LmuScript {
  LmuObjectNames names;
  std::string track = "Pacefold Ring (Short)";
  double track_length_m = 2400.0;
  // Three slow corners a lap: the speed swings by this fraction around the lap's average (0.65
  // makes the slowest a hairpin at 35 % of the average).
  double corner_depth = 0.35;
  std::int32_t session = 1;  // practice 1
  // The player's lap times, one per lap; the last repeats. Other cars lap 0.5 s slower per slot.
  std::vector<double> player_lap_seconds = {90.0};
  std::size_t cars = 4;
  std::size_t player_slot = 0;
  std::int32_t laps = 0;                    // laps until the player's chequered flag; 0 = no limit
  double rate_hz = 60.0;                    // updates per second
  int scoring_delay_frames = 6;             // completed laps reach scoring this many frames later
  std::string user_data;                    // the game's user-data folder (setup scan root)
  std::optional<std::size_t> mapping_size;  // default: the 324,820-byte region
  std::int32_t game_version = 1150;
  // lmu-sim only: quit after this many seconds (0 = never), or once the chequered flag fell.
  double quit_after_s = 0.0;
  bool quit_when_done = false;
  // The clock stands at the session's start, frames still published, until `resume`: a test
  // lets the game drive once its recording has begun, however long that took.
  bool start_paused = false;
  // Filled in from the slots when empty.
  std::vector<LmuCarScript> car_scripts;
};

// Lap times as the scoring shows them, for tests to compare with.
struct LmuLapRecord {
  std::int32_t lap = 0;  // 1 = the first completed lap
  double lap_seconds = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;  // sector 2 alone
};

// The scripted session itself: advances in fixed steps of 1/rate and writes the image.
class LmuSession {
 public:
  explicit LmuSession(LmuScript script);

  // Advances one frame (unless paused) and writes every field into `image`.
  void step(LmuImage& image);
  void write(LmuImage& image) const;

  void set_paused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }
  // The clock stops by itself at the first frame at or past `t` (none: never), as a player
  // pausing there would: a test that must not let a line pass unwatched need not race the game.
  void pause_at(std::optional<double> t) { pause_at_ = t; }
  // From now on the player's car does this instead of the script's own inputs and loads.
  void set_motion(std::optional<CarMotion> motion) { motion_ = motion; }
  void enter_pits();                       // player into the pit lane until the next lap line
  void track_limits();                     // one track-limit step; the lap becomes invalid
  void change_session(std::int32_t kind);  // new session: clock and laps start again
  void change_car(const LmuCarScript& car);
  void set_yellow_flag(std::int8_t state) { yellow_flag_state_ = state; }
  void set_in_realtime(bool on) { in_realtime_ = on; }

  double session_time() const { return current_et_; }
  std::int32_t player_lap_number() const;  // telemetry's lap counter
  std::int32_t player_laps_in_scoring() const;
  std::uint64_t frames() const { return frames_; }
  const std::vector<LmuLapRecord>& completed_laps() const { return completed_; }
  const LmuScript& script() const { return script_; }
  std::int32_t player_id() const;

 private:
  std::optional<CarMotion> motion_;
  struct Car {
    LmuCarScript script;
    std::int32_t id = 0;
    std::int32_t lap = 0;        // laps completed (telemetry)
    double lap_start = 0.0;      // session time the current lap began
    double lap_length_s = 90.0;  // scripted time of the current lap
    double progress_s = 0.0;     // time into the current lap
    double cur_s1 = 0.0, cur_s2 = 0.0;
    std::int32_t scoring_laps = 0;
    double last_s1 = 0.0, last_s2 = 0.0, last_lap = 0.0;
    double best_s1 = 0.0, best_s2 = 0.0, best_lap = 0.0;
    int pending_frames = -1;  // frames until the pending lap reaches scoring
    LmuLapRecord pending;
    bool pending_valid = true;
    bool in_pits = false;
    std::int16_t pit_stops = 0;
    bool invalid = false;
    std::uint8_t track_limit_steps = 0;
    bool finished = false;
    double speed = 0.0, accel_long = 0.0;
    double fuel = 80.0;
  };

  double lap_time_for(std::size_t car, std::int32_t lap) const;
  void advance(Car& car, std::size_t index, double dt);
  void apply_pending(Car& car, std::size_t index);
  void reset_cars();
  double distance(const Car& car) const;

  LmuScript script_;
  std::vector<Car> cars_;
  double current_et_ = 0.0;
  std::uint64_t frames_ = 0;
  std::uint32_t telem_events_ = 0, scoring_events_ = 0, session_start_events_ = 1;
  bool paused_ = false;
  std::optional<double> pause_at_;
  bool in_realtime_ = true;
  std::int8_t yellow_flag_state_ = 0;
  std::int32_t next_vehicle_id_ = 0;
  std::vector<LmuLapRecord> completed_;
};

// A game in this process: the objects, the session and a thread writing at the script's rate.
class LmuGame {
 public:
  ~LmuGame();

  // Creates the objects and writes the first frame; `start()` begins the updates.
  static platform::Result<std::unique_ptr<LmuGame>> create(LmuScript script);

  void start();
  void stop();  // the thread ends; the objects stay (a game that hangs)
  void quit();  // stop and remove every object (a game that exits)
  // One frame by hand (when not started): step, copy under the game's lock, signal.
  void step();
  // Stop writing and signalling (loading screens) while the objects stay.
  void set_frozen(bool frozen) { frozen_ = frozen; }

  // Holds the game's lock without writing (a game stuck inside its update), or lets it go.
  void hold_lock();
  void release_lock();

  // Runs `change` on the session between two frames.
  void control(const std::function<void(LmuSession&)>& change);
  // Runs `change` on the image after the session wrote it, every frame (test hooks).
  void set_image_hook(std::function<void(LmuImage&)> hook);
  // Runs `seen` with the session of every frame just before that frame is published, so that what
  // it records never lags the game's shared memory (a kill between the two leaves it at most one
  // frame ahead).
  void set_frame_observer(std::function<void(const LmuSession&)> seen);

  std::uint64_t frames() const;
  std::int32_t player_lap_number() const;
  double session_time() const;
  Publisher& publisher() { return publisher_; }
  const LmuObjectNames& names() const { return names_; }

 private:
  LmuGame(LmuScript script) : names_(script.names), session_(std::move(script)) {}
  void publish_locked();

  LmuObjectNames names_;
  Publisher publisher_;
  mutable std::mutex mutex_;
  LmuSession session_;
  LmuImage image_;
  std::function<void(LmuImage&)> hook_;
  std::function<void(const LmuSession&)> observer_;
  std::atomic<bool> frozen_{false};
  std::jthread thread_;
};

// Commands of the control block, shared by LmuSimProcess and the lmu-sim program.
enum class LmuCommand : std::int32_t {
  none = 0,
  pause = 1,
  resume = 2,
  enter_pits = 3,
  track_limits = 4,
  change_session = 5,  // arg: session kind
  change_car = 6,      // texts: veh_filename, vehicle_name, model, class
  quit = 7,
  freeze = 8,
  unfreeze = 9,
  yellow_flag = 10,  // arg: state
  hold_lock = 11,
  release_lock = 12,
  pause_at = 13,  // at the control block's pause_at game time
};

// The kit's control block, mapped by both the test and the sim.
struct LmuControlBlock {
  std::uint32_t ready;        // the sim has written its first frame
  std::uint32_t command_seq;  // bumped by the test after filling a command
  std::uint32_t ack_seq;      // set by the sim once it applied command_seq
  std::int32_t command;
  std::int32_t arg;
  char texts[4][64];
  std::uint64_t frames;
  std::int32_t player_lap;
  std::uint32_t pid;
  double session_time;
  double pause_at;
  std::uint32_t paused;  // the game stands in its pause menu
};

struct LmuSimOptions {
  LmuScript script;
  std::string image_name = "LMU.exe";            // what the process list shows
  std::optional<std::filesystem::path> program;  // default: lmu_sim_program()
  std::optional<std::filesystem::path> log_file;
};

// The lmu-sim program running as another process, shown as "LMU.exe".
class LmuSimProcess {
 public:
  LmuSimProcess() = default;
  LmuSimProcess(LmuSimProcess&&) noexcept = default;
  LmuSimProcess& operator=(LmuSimProcess&&) noexcept = default;
  ~LmuSimProcess();

  // Starts it and waits (up to 10 s) until the first frame is published.
  static platform::Result<LmuSimProcess> start(LmuSimOptions options);

  platform::Result<void> pause() { return send(LmuCommand::pause); }
  platform::Result<void> resume() { return send(LmuCommand::resume); }
  // The game pauses by itself at the first frame at or past game time `t`.
  platform::Result<void> pause_at(double t);
  platform::Result<void> enter_pits() { return send(LmuCommand::enter_pits); }
  platform::Result<void> track_limits() { return send(LmuCommand::track_limits); }
  platform::Result<void> freeze() { return send(LmuCommand::freeze); }
  platform::Result<void> unfreeze() { return send(LmuCommand::unfreeze); }
  platform::Result<void> change_session(std::int32_t kind) {
    return send(LmuCommand::change_session, kind);
  }
  platform::Result<void> set_yellow_flag(std::int8_t state) {
    return send(LmuCommand::yellow_flag, state);
  }
  platform::Result<void> change_car(const LmuCarScript& car);
  platform::Result<void> hold_lock() { return send(LmuCommand::hold_lock); }
  platform::Result<void> release_lock() { return send(LmuCommand::release_lock); }
  // Asks the game to quit (its objects disappear) and waits for the process to end.
  platform::Result<void> quit();
  // Ends the process at once, as a crash would (its objects stay in the folder).
  platform::Result<void> kill();

  std::uint64_t frames() const;
  std::int32_t player_lap_number() const;
  double session_time() const;
  // Whether its last frame was published in the pause menu.
  bool paused() const;
  std::uint32_t pid() const { return child_.pid(); }
  bool running() { return child_.running(); }
  const LmuObjectNames& names() const { return names_; }

 private:
  platform::Result<void> send(LmuCommand command, std::int32_t arg = 0,
                              const std::vector<std::string>& texts = {});
  LmuControlBlock* block() const;

  // Windows: the folder of the copy run under the game's name, removed after the process ended.
  std::shared_ptr<TempDir> image_folder_;
  platform::ChildProcess child_;
  platform::SharedMemory control_;
  LmuObjectNames names_;
  PublishedFiles published_;
};

// The lmu-sim program: $PACEFOLD_LMU_SIM, else found in the build tree above this executable.
std::filesystem::path lmu_sim_program();

// The script as lmu-sim arguments, and back.
std::vector<std::string> lmu_sim_arguments(const LmuScript& script);
platform::Result<LmuScript> parse_lmu_sim_arguments(const std::vector<std::string>& args);

}  // namespace test_kit::lmu
