// iRacing's side of its shared-memory interface: the memory map "Local\IRSDKMemMapFileName"
// (112-byte header, session-information text, 144-byte variable headers, rotating variable
// buffers with tick counts) and the data-valid event, written as the game writes them. The data
// comes from a scripted session (laps whose LapLastLapTime changes a few frames after the line,
// several drivers and a pace car, pit road, flags), from a real memory-map dump (its newest buffer
// served again and again with rising ticks) or from an .ibt file (each record becomes the next
// buffer). `IRacingGame` runs it in this process; `IRacingSimProcess` runs the `iracing-sim`
// program as another process that the process list shows as "iRacingSim64DX11.exe".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "test_kit/car_motion.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/temp_dir.hpp"
#include "test_kit/ticker.hpp"

namespace test_kit::iracing {

struct IRacingNames {
  std::string mapping = "Local\\IRSDKMemMapFileName";
  std::string event = "Local\\IRSDKDataValidEvent";

  // "Local\<prefix>IRSDKMemMapFileName" and "Local\<prefix>IRSDKDataValidEvent".
  static IRacingNames with_prefix(std::string_view prefix);
};

// Variable type ids of the variable table.
enum VarTypeId : std::int32_t {
  kChar = 0,
  kBool = 1,
  kInt = 2,
  kBitField = 3,
  kFloat = 4,
  kDouble = 5
};

struct VarSpec {
  VarSpec(std::string name_, std::int32_t type_ = kFloat, std::int32_t count_ = 1,
          std::string unit_ = {}, std::string description_ = {})
      : name(std::move(name_)),
        type(type_),
        count(count_),
        unit(std::move(unit_)),
        description(std::move(description_)) {}
  std::string name;
  std::int32_t type = kFloat;
  std::int32_t count = 1;
  std::string unit;
  std::string description;
};

struct VarLocation {
  std::int32_t type = 0;
  std::int32_t offset = 0;
  std::int32_t count = 0;
};

// A whole memory map, byte for byte.
class IRacingImage {
 public:
  // Header, `session_info_size` bytes of session text, the variable table, then `num_buf`
  // buffers, each variable at the next offset of its element size (unaligned when it follows a
  // char, as in the game's own table). The session text holds a minimal document when it fits.
  static IRacingImage build(const std::vector<VarSpec>& vars,
                            std::size_t session_info_size = 128 * 1024, std::int32_t num_buf = 3);
  // A real map as it was dumped.
  static IRacingImage from_bytes(std::vector<std::byte> bytes);

  std::vector<std::byte>& bytes() { return bytes_; }
  const std::vector<std::byte>& bytes() const { return bytes_; }

  std::int32_t get_i32(std::size_t offset) const;
  void put_i32(std::size_t offset, std::int32_t value);
  std::int32_t buf_len() const;
  std::int32_t num_buf() const;
  std::int32_t buf_offset(std::int32_t i) const;
  std::int32_t tick_count(std::int32_t i) const;
  // The buffer with the greatest tick.
  std::int32_t newest_buffer() const;
  std::span<const std::byte> buffer(std::int32_t i) const;

  // Writes the text (NUL-padded to the area) and raises the change counter.
  void set_session_info(std::string_view text);
  std::string session_info() const;

  const std::map<std::string, VarLocation, std::less<>>& vars() const { return vars_; }

 private:
  void index_vars();
  std::vector<std::byte> bytes_;
  std::map<std::string, VarLocation, std::less<>> vars_;
};

// One buffer's bytes being filled by name.
class VarBuffer {
 public:
  VarBuffer(const IRacingImage& image);
  template <class T>
  bool set(std::string_view name, T value, std::int32_t index = 0) {
    auto it = vars_->find(name);
    if (it == vars_->end() || index < 0 || index >= it->second.count) return false;
    const std::size_t at =
        static_cast<std::size_t>(it->second.offset) + static_cast<std::size_t>(index) * sizeof(T);
    if (at + sizeof(T) > data_.size()) return false;
    std::memcpy(data_.data() + at, &value, sizeof(T));
    return true;
  }
  std::vector<std::byte>& data() { return data_; }
  const std::vector<std::byte>& data() const { return data_; }

 private:
  const std::map<std::string, VarLocation, std::less<>>* vars_;
  std::vector<std::byte> data_;
};

// The .ibt file: the map's header and variable table, its session text, and one record per
// sample.
struct IbtFile {
  std::vector<std::byte> header_and_table;  // header (112), the variable table after it
  std::int32_t num_vars = 0;
  std::int32_t var_header_offset = 0;
  std::int32_t buf_len = 0;
  std::int32_t tick_rate = 0;
  std::string session_info;
  std::vector<std::vector<std::byte>> records;
};
platform::Result<IbtFile> read_ibt(const std::filesystem::path& path);

// Car names stay clear of "pace" and "safety": the adapter takes such cars for pace cars.
struct IRacingDriverSpec {
  std::string name;
  std::string number;  // written quoted
  std::string car = "Kestrel GT3";
  double lap_seconds = 90.0;  // other cars' pace
  bool pace_car = false;
};

struct IRacingScript {
  IRacingNames names;
  enum class Source { scripted, dump, ibt } source = Source::scripted;
  std::filesystem::path file;  // the dump or .ibt

  std::string track = "Pacefold Raceway";
  std::string config = "Grand Prix";
  std::string city = "Lisbon";
  std::string country = "Portugal";
  std::int32_t track_id = 4242;
  double track_length_km = 4.0;
  std::string session_name = "PRACTICE";
  std::vector<double> lap_seconds = {90.0};  // the player's laps; the last repeats
  std::int32_t laps = 0;                     // chequered flag after this many; 0 = never
  // LapLastLapTime changes this many frames after the lap counter.
  std::int32_t last_lap_delay_frames = 5;
  std::vector<IRacingDriverSpec> drivers = {{"Alex Driver", "7"},
                                            {"Blair Rival", "12", "Kestrel GT3", 91.0},
                                            {"Casey Third", "033", "Kestrel GT4", 95.0},
                                            {"Pace Car", "0", "Safety Car", 120.0, true}};
  std::int32_t player_idx = 0;
  std::int32_t pit_on_lap = 0;  // on pit road for the last tenth of this lap (0 = never)
  double rate_hz = 60.0;
  float fuel_l = 60.0f;
  float fuel_per_lap_l = 2.5f;
  // iracing-sim only: quit after this many seconds (0 = never), or after the chequered flag.
  double quit_after_s = 0.0;
  bool quit_when_done = false;
};

struct IRacingLapRecord {
  std::int32_t lap = 0;  // the lap completed (1 = the first)
  double seconds = 0.0;
};

// The variables the scripted session writes.
std::vector<VarSpec> iracing_scripted_vars();
// The session text of a scripted session.
std::string iracing_scripted_yaml(const IRacingScript& script, std::int32_t session_state);

// The scripted session: advances in fixed steps and fills one buffer.
class IRacingSession {
 public:
  explicit IRacingSession(IRacingScript script);
  void step(double dt_s);
  void write(VarBuffer& buffer) const;

  void set_flags(std::uint32_t flags) { flags_override_ = flags; }
  // From now on the player's car does this instead of the script's own inputs and loads.
  void set_motion(std::optional<CarMotion> motion) { motion_ = motion; }
  std::int32_t completed_laps() const { return completed_; }
  const std::vector<IRacingLapRecord>& completed() const { return records_; }
  bool finished() const { return finished_; }
  double session_time() const { return session_time_; }
  const IRacingScript& script() const { return script_; }

 private:
  std::optional<CarMotion> motion_;
  double lap_length(std::int32_t lap) const;

  IRacingScript script_;
  double session_time_ = 0.0;
  double lap_time_ = 0.0;
  std::int32_t completed_ = 0;
  std::int32_t frames_since_line_ = 0;
  float last_lap_ = -1.0f, best_lap_ = -1.0f;
  float fuel_ = 0.0f;
  bool finished_ = false;
  std::optional<std::uint32_t> flags_override_;
  std::vector<IRacingLapRecord> records_;
};

// A game in this process: the map, the event and a thread writing at the script's rate.
class IRacingGame {
 public:
  ~IRacingGame();
  // Creates the map and the event, writes the first buffer and sets the status bit; `start()`
  // begins the updates.
  static platform::Result<std::unique_ptr<IRacingGame>> create(IRacingScript script);

  void start();
  void stop();  // updates end, the map stays with its status bit (a game that hangs)
  void quit();  // clears the status bit and removes the map and the event
  void step();  // one buffer by hand
  // Clears or sets the status bit (the game leaving or entering the car).
  void set_connected(bool connected);

  // Runs `change` on the session between two buffers.
  void control(const std::function<void(IRacingSession&)>& change);
  // Runs `change` on the buffer after the session filled it, every frame.
  void set_buffer_hook(std::function<void(VarBuffer&)> hook);
  // Replaces the session text (raising its change counter).
  void set_session_info(std::string_view text);

  std::uint64_t frames() const;
  std::vector<IRacingLapRecord> completed() const;
  const IRacingNames& names() const { return names_; }
  // The live map, for tests that play the game writing while the reader copies.
  std::span<std::byte> map() { return publisher_.mapping(names_.mapping); }

 private:
  explicit IRacingGame(IRacingScript script);
  void publish(const std::vector<std::byte>& data);

  IRacingScript script_;
  IRacingNames names_;
  Publisher publisher_;
  mutable std::mutex mutex_;
  IRacingImage image_;
  std::optional<IRacingSession> session_;
  std::vector<std::vector<std::byte>> records_;  // .ibt records, or the dump's newest buffer
  std::size_t next_record_ = 0;
  std::function<void(VarBuffer&)> hook_;
  std::int32_t tick_ = 0;
  std::uint64_t frames_ = 0;
  std::unique_ptr<Ticker> ticker_;
};

struct IRacingSimOptions {
  IRacingScript script;
  std::string image_name = "iRacingSim64DX11.exe";
  std::optional<std::filesystem::path> program;  // default: iracing_sim_program()
};

// The iracing-sim program running as another process.
class IRacingSimProcess {
 public:
  IRacingSimProcess() = default;
  IRacingSimProcess(IRacingSimProcess&&) noexcept = default;
  IRacingSimProcess& operator=(IRacingSimProcess&&) noexcept = default;
  ~IRacingSimProcess();

  // Starts it and waits (up to 10 s) until its map shows the status bit.
  static platform::Result<IRacingSimProcess> start(IRacingSimOptions options);
  // Asks the game to quit (its map disappears) and waits for the process to end.
  platform::Result<void> quit();
  std::uint32_t pid() const { return child_.pid(); }

 private:
  std::shared_ptr<TempDir> image_folder_;  // Windows: the copy the game runs as
  platform::ChildProcess child_;
};

std::filesystem::path iracing_sim_program();
std::vector<std::string> iracing_sim_arguments(const IRacingScript& script);

}  // namespace test_kit::iracing
