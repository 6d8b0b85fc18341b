// The game in this process and the iracing-sim program as another one.
#include "test_kit/iracing/iracing_game.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/shared_memory.hpp"
#include "test_kit/game_process.hpp"
#include "test_kit/wait.hpp"

namespace test_kit::iracing {
namespace {

// Header offsets of the status word and of the first buffer entry. Entries are 16 bytes apart,
// each with its tick count first and its data offset 4 bytes later.
constexpr std::size_t kStatusAt = 4, kVarBufAt = 48;

platform::Error kit_error(std::string text) {
  return platform::Error{platform::ErrorKind::invalid_argument, std::move(text), 0};
}

platform::Result<std::vector<std::byte>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(kit_error("cannot open " + path.string()));
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const std::byte*>(raw.data());
  return std::vector<std::byte>(p, p + raw.size());
}

// The release fence keeps the data written earlier ahead of this word, which is what publish()
// needs for its tick. A store that would not fit, as with an empty span, is dropped.
void store_i32(std::span<std::byte> map, std::size_t at, std::int32_t v) {
  if (at + 4 > map.size()) return;
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(map.data() + at, &v, 4);
}

}  // namespace

// names_ is copied from script_, not from the moved-from parameter, so script_ must be declared
// before names_ in the class.
IRacingGame::IRacingGame(IRacingScript script)
    : script_(std::move(script)), names_(script_.names) {}

// The ticker's callback uses this, so it has to end before the members go away.
IRacingGame::~IRacingGame() { stop(); }

// Builds the image for the chosen source, copies it whole into the mapping, creates the event and
// publishes one frame. From then on the image serves as the layout, and frames are written
// straight to the mapping.
platform::Result<std::unique_ptr<IRacingGame>> IRacingGame::create(IRacingScript script) {
  std::unique_ptr<IRacingGame> game(new IRacingGame(script));
  IRacingGame& g = *game;
  switch (script.source) {
    case IRacingScript::Source::scripted: {
      g.image_ = IRacingImage::build(iracing_scripted_vars());
      g.image_.set_session_info(iracing_scripted_yaml(script, 4));
      g.session_.emplace(script);
      break;
    }
    // Only the dump's newest buffer is kept, as a single record that step() publishes again and
    // again.
    case IRacingScript::Source::dump: {
      auto bytes = read_file(script.file);
      if (!bytes) return std::unexpected(bytes.error());
      g.image_ = IRacingImage::from_bytes(std::move(*bytes));
      const auto newest = g.image_.buffer(g.image_.newest_buffer());
      if (newest.empty()) return std::unexpected(kit_error("the dump has no usable buffer"));
      g.records_.emplace_back(newest.begin(), newest.end());
      // Counting goes on from the dump's own tick, so new frames outrank the buffers copied with
      // it. A newest tick of 100 makes the first published one 101.
      g.tick_ = g.image_.tick_count(g.image_.newest_buffer());
      break;
    }
    case IRacingScript::Source::ibt: {
      auto ibt = read_ibt(script.file);
      if (!ibt) return std::unexpected(ibt.error());
      if (ibt->records.empty()) return std::unexpected(kit_error("the .ibt file has no records"));
      // The game's own arrangement: header, session text, variable table, three buffers.
      const std::size_t info = (ibt->session_info.size() + 1 + 4095) / 4096 * 4096;
      const std::size_t table = 112 + info;
      const std::size_t table_len = static_cast<std::size_t>(ibt->num_vars) * 144;
      // Worked example: 5000 bytes of text reserve 8192, so the table starts at 112 + 8192 = 8304.
      // Ten variables take 1440 bytes, and the buffers start at 9744, already a multiple of 16.
      const std::size_t buffers = (table + table_len + 15) / 16 * 16;
      const auto len = static_cast<std::size_t>(ibt->buf_len);
      std::vector<std::byte> bytes(buffers + 3 * len, std::byte{0});
      std::memcpy(bytes.data(), ibt->header_and_table.data(), 112);
      std::memcpy(bytes.data() + table, ibt->header_and_table.data() + ibt->var_header_offset,
                  table_len);
      g.image_ = IRacingImage::from_bytes(std::move(bytes));
      // The change counter restarts at 0, so the set_session_info() call below leaves it at 1.
      g.image_.put_i32(12, 0);
      g.image_.put_i32(16, static_cast<std::int32_t>(info));
      g.image_.put_i32(20, 112);
      g.image_.put_i32(28, static_cast<std::int32_t>(table));
      g.image_.put_i32(32, 3);
      // All four header entries are rewritten, because the copied header still holds the file's
      // values. The fourth gets offset 0 since only three buffers exist.
      for (std::int32_t i = 0; i < 4; ++i) {
        g.image_.put_i32(kVarBufAt + 16 * static_cast<std::size_t>(i), 0);
        g.image_.put_i32(
            kVarBufAt + 16 * static_cast<std::size_t>(i) + 4,
            i < 3 ? static_cast<std::int32_t>(buffers + len * static_cast<std::size_t>(i)) : 0);
      }
      // The variable index was built while the header still held the file's table offset. Passing
      // the bytes through from_bytes() again indexes the table at its new place.
      g.image_ = IRacingImage::from_bytes(std::move(g.image_.bytes()));
      g.image_.set_session_info(ibt->session_info);
      g.records_ = std::move(ibt->records);
      break;
    }
  }
  g.image_.put_i32(kStatusAt, 1);
  auto added = g.publisher_.add_mapping(g.names_.mapping, g.image_.bytes().size());
  if (!added) return std::unexpected(added.error());
  std::memcpy(added->data(), g.image_.bytes().data(), g.image_.bytes().size());
  if (auto ev = g.publisher_.add_event(g.names_.event); !ev) return std::unexpected(ev.error());
  // Gives readers a frame even if start() is never called.
  g.step();
  return game;
}

// The data first, its tick last, then the event: a reader that sees the tick sees the data.
void IRacingGame::publish(const std::vector<std::byte>& data) {
  auto map = publisher_.mapping(names_.mapping);
  // The clamp avoids a modulo by zero and keeps the slot within the four header entries.
  const std::int32_t n = std::clamp(image_.num_buf(), 1, 4);
  ++tick_;
  // Buffers are used in turn: with three of them, ticks 7, 8 and 9 go to slots 1, 2 and 0. The
  // previous frame stays intact while the next one is written.
  const std::int32_t slot = tick_ % n;
  const auto at = static_cast<std::size_t>(image_.buf_offset(slot));
  const std::size_t len = std::min(data.size(), static_cast<std::size_t>(image_.buf_len()));
  if (at + len > map.size()) return;
  std::memcpy(map.data() + at, data.data(), len);
  store_i32(map, kVarBufAt + 16 * static_cast<std::size_t>(slot), tick_);
  (void)publisher_.signal(names_.event);
}

// Frame source for the ticker and for callers who step by hand. It holds mutex_ throughout, which
// publish() relies on. Without a mapping the frame is neither written nor counted.
void IRacingGame::step() {
  std::lock_guard lock(mutex_);
  if (publisher_.mapping(names_.mapping).empty()) return;
  if (session_) {
    const double rate = script_.rate_hz > 0 ? script_.rate_hz : 60.0;
    // The first frame shows the session at its starting state. Later ones advance it by a fixed 1
    // / rate, whatever the real time between calls, so stepping by hand gives repeatable results.
    if (frames_ > 0) session_->step(1.0 / rate);
    VarBuffer buffer(image_);
    session_->write(buffer);
    if (hook_) hook_(buffer);
    publish(buffer.data());
  } else if (!records_.empty()) {
    // Replay wraps around: with three records, the fourth call uses record 0 again.
    const auto& record = records_[next_record_ % records_.size()];
    ++next_record_;
    if (hook_) {
      VarBuffer buffer(image_);
      // The hook works on a copy, so its changes last for one frame and the stored record stays as
      // loaded.
      buffer.data() = record;
      hook_(buffer);
      publish(buffer.data());
    } else {
      publish(record);
    }
  }
  ++frames_;
}

void IRacingGame::start() {
  if (ticker_) return;
  const double rate = script_.rate_hz > 0 ? script_.rate_hz : 60.0;
  ticker_ = std::make_unique<Ticker>(Ticker::hz(rate),
                                     [this](std::uint64_t, std::chrono::duration<double>) {
                                       step();
                                       return true;
                                     });
}

// mutex_ is not taken here: a tick in progress needs it to finish, so waiting for that tick while
// holding it would hang.
void IRacingGame::stop() {
  if (ticker_) ticker_->stop();
  ticker_.reset();
}

// The ticker ends first so that no tick follows the shutdown. The status is cleared while the
// mapping is still there, so attached readers can see the game leave.
void IRacingGame::quit() {
  stop();
  std::lock_guard lock(mutex_);
  store_i32(publisher_.mapping(names_.mapping), kStatusAt, 0);
  publisher_.shut_down();
}

void IRacingGame::set_connected(bool connected) {
  std::lock_guard lock(mutex_);
  store_i32(publisher_.mapping(names_.mapping), kStatusAt, connected ? 1 : 0);
  (void)publisher_.signal(names_.event);
}

// Replayed dumps and .ibt files have no session, so change is not called for them.
void IRacingGame::control(const std::function<void(IRacingSession&)>& change) {
  std::lock_guard lock(mutex_);
  if (session_) change(*session_);
}

void IRacingGame::set_buffer_hook(std::function<void(VarBuffer&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void IRacingGame::set_session_info(std::string_view text) {
  std::lock_guard lock(mutex_);
  image_.set_session_info(text);
  auto map = publisher_.mapping(names_.mapping);
  const auto at = static_cast<std::size_t>(image_.get_i32(20));
  const auto len = static_cast<std::size_t>(image_.get_i32(16));
  // The text goes into the mapping before the counter at offset 12, so a reader that sees the new
  // count finds the new text. The whole reserved area is copied, which also clears the tail of a
  // longer old text.
  if (at + len <= map.size()) std::memcpy(map.data() + at, image_.bytes().data() + at, len);
  store_i32(map, 12, image_.get_i32(12));
}

std::uint64_t IRacingGame::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<IRacingLapRecord> IRacingGame::completed() const {
  std::lock_guard lock(mutex_);
  return session_ ? session_->completed() : std::vector<IRacingLapRecord>{};
}

IRacingSimProcess::~IRacingSimProcess() {
  if (child_.pid() != 0) (void)child_.stop();
}

platform::Result<IRacingSimProcess> IRacingSimProcess::start(IRacingSimOptions options) {
  platform::SpawnOptions spawn;
  spawn.program = options.program.value_or(iracing_sim_program());
  spawn.args = iracing_sim_arguments(options.script);
  // Wine shows a game's argv[0] as a Windows path; the process list keeps its last component.
  spawn.argv0 = "C:\\Program Files (x86)\\iRacing\\" + options.image_name;
  spawn.end_with_parent = true;
  std::shared_ptr<test_kit::TempDir> image_folder;
  if (auto as_image = test_kit::run_as_image(spawn, options.image_name, image_folder); !as_image) {
    return std::unexpected(as_image.error());
  }
  // Ready means that the mapping has its connected bit set and that the event can be opened; a
  // mapping alone is not enough.
  auto ready = [&] {
    auto view = platform::open_readonly(options.script.names.mapping, 112);
    if (!view) return false;
    std::int32_t status = 0;
    std::memcpy(&status, view->data() + kStatusAt, 4);
    return (status & 1) != 0 && platform::NamedEvent::open(options.script.names.event).has_value();
  };
  auto child = test_kit::start_game_process(spawn, ready, "iracing-sim", "map");
  if (!child) return std::unexpected(child.error());
  IRacingSimProcess sim;
  // The copied program's folder is held next to the child, so it is not released while this object
  // is in use.
  sim.image_folder_ = std::move(image_folder);
  sim.child_ = std::move(*child);
  return sim;
}

platform::Result<void> IRacingSimProcess::quit() { return test_kit::quit_game_process(child_); }

std::filesystem::path iracing_sim_program() {
  return test_kit::kit_program("PACEFOLD_IRACING_SIM", "iracing-sim");
}

// Turns the script into command-line options. The scripted source is passed as the absence of
// --dump and --ibt. Fields such as the drivers, the track and the fuel are not passed on.
std::vector<std::string> iracing_sim_arguments(const IRacingScript& s) {
  std::vector<std::string> a = {"--mapping",        s.names.mapping,
                                "--event",          s.names.event,
                                "--laps",           std::to_string(s.laps),
                                "--rate",           std::to_string(s.rate_hz),
                                "--last-lap-delay", std::to_string(s.last_lap_delay_frames)};
  if (s.source == IRacingScript::Source::dump) {
    a.insert(a.end(), {"--dump", s.file.string()});
  } else if (s.source == IRacingScript::Source::ibt) {
    a.insert(a.end(), {"--ibt", s.file.string()});
  }
  // The option is repeated once per lap, in order; 90.5 seconds goes out as 90.500000.
  for (double l : s.lap_seconds) {
    a.push_back("--lap-seconds");
    a.push_back(std::to_string(l));
  }
  if (s.pit_on_lap > 0) a.insert(a.end(), {"--pit-on-lap", std::to_string(s.pit_on_lap)});
  if (s.quit_after_s > 0) a.insert(a.end(), {"--quit-after", std::to_string(s.quit_after_s)});
  if (s.quit_when_done) a.push_back("--quit-when-done");
  return a;
}

}  // namespace test_kit::iracing
