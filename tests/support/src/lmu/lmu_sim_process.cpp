/*
 * Runs the simulated game as a child process and steers it through a control block in shared
 * memory. start() finds the program, spawns it and waits until the block exists and reports ready.
 * From then on send() carries each command: it fills in the block, raises a sequence number and
 * waits for the child to echo that number, and the named commands build on it. The getters read
 * progress that the child writes into the same block. Destruction stops the child first and then
 * removes the shared objects it may have left.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "test_kit/lmu/lmu_game.hpp"
#include "test_kit/temp_dir.hpp"
#include "test_kit/wait.hpp"

namespace test_kit::lmu {
namespace {

// The block's fields are plain types that two processes touch, so atomic access goes through
// atomic_ref. The default ordering also makes plain writes done before a store visible to the
// process that loads the stored value.
template <class T>
std::atomic_ref<T> at(T& field) {
  return std::atomic_ref<T>(field);
}

platform::Error kit_error(platform::ErrorKind kind, std::string text) {
  return platform::Error{kind, std::move(text), 0};
}

}  // namespace

std::filesystem::path lmu_sim_program() {
  // A variable that is set but empty counts as unset. A path from it is returned without checking
  // that it exists, so a wrong one only shows when the program is spawned.
  if (const char* env = std::getenv("PACEFOLD_LMU_SIM"); env != nullptr && env[0] != '\0') {
    return env;
  }
#ifdef PF_KIT_PROGRAM_DIR
  {
    const std::filesystem::path built =
        std::filesystem::path(PF_KIT_PROGRAM_DIR) / ("lmu-sim" PF_KIT_PROGRAM_SUFFIX);
    // With an error_code, a path that cannot be examined reads as absent instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(built, ec)) return built;
  }
#endif
  auto exe = platform::current_executable();
  if (exe) {
    // Climbs from the running program's folder towards the root. For /b/tests/unit/x it tries
    // below /b/tests/unit, then /b/tests, then /b, where /b/tests/support/lmu-sim matches.
    for (auto dir = exe->parent_path(); !dir.empty(); dir = dir.parent_path()) {
      const auto candidate = dir / "tests" / "support" / "lmu-sim";
      std::error_code ec;
      if (std::filesystem::exists(candidate, ec)) return candidate;
      // The root is its own parent, so without this test the climb would never end.
      if (dir == dir.parent_path()) break;
    }
  }
  return "lmu-sim";
}

LmuSimProcess::~LmuSimProcess() {
  // A game still running is killed, which leaves its objects behind: they go with it, unless a
  // later game already published its own under the same names.
  if (child_.pid() != 0) (void)child_.stop();
  // Must follow the stop, so that the child can no longer publish anything after the removal.
  published_.remove_unchanged();
  if (control_.valid()) {
    control_.reset();
    (void)platform::remove_shared_memory(names_.control());
  }
}

platform::Result<LmuSimProcess> LmuSimProcess::start(LmuSimOptions options) {
  LmuSimProcess sim;
  // A control block left from an earlier run could still say ready, and the loop below would take
  // it for the new game's. Its name is therefore cleared before the spawn.
  sim.names_ = options.script.names;
  (void)platform::remove_shared_memory(sim.names_.control());

  platform::SpawnOptions spawn;
  spawn.program = options.program.value_or(lmu_sim_program());
#ifdef _WIN32
  // Windows lists a process under its file's name: the game runs as a copy named like the game.
  if (spawn.program.filename() != options.image_name) {
    // The folder belongs to the returned object, so the copied program stays in place while its
    // process is in use.
    sim.image_folder_ = std::make_shared<TempDir>("pf-lmu-image");
    const auto image = sim.image_folder_->path() / options.image_name;
    std::error_code ec;
    std::filesystem::copy_file(spawn.program, image, ec);
    if (ec) {
      return std::unexpected(kit_error(
          platform::ErrorKind::io, "cannot copy " + spawn.program.string() + ": " + ec.message()));
    }
    spawn.program = image;
  }
#endif
  spawn.args = lmu_sim_arguments(options.script);
  // Wine shows a game's argv[0] as a Windows path; the process list keeps its last component.
  spawn.argv0 = "C:\\Games\\Le Mans Ultimate\\" + options.image_name;
  spawn.output_file = options.log_file;
  auto child = platform::ChildProcess::spawn(spawn);
  if (!child) return std::unexpected(child.error());
  sim.child_ = std::move(*child);

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    // create_or_open would make the block itself if the child had not done so yet. The read-only
    // open tests for existence first, and only then is a writable view taken.
    if (!sim.control_.valid()) {
      auto view = platform::open_readonly(sim.names_.control(), sizeof(LmuControlBlock));
      if (view) {
        view->reset();
        auto rw = platform::create_or_open(sim.names_.control(), sizeof(LmuControlBlock));
        if (rw) sim.control_ = std::move(rw->view);
      }
    }
    // Ready is tested before the child's state, so a game that got ready and ended at once still
    // counts as started.
    if (sim.control_.valid() && at(sim.block()->ready).load() != 0) {
      std::vector<std::string> files;
      for (const auto& mapping : {sim.names_.data, sim.names_.lock_data}) {
        if (auto path = platform::shared_memory_path(mapping)) files.push_back(*path);
      }
      // An event's file is found at the shared memory path of its name with ".event" added.
      for (const auto& event : {sim.names_.data_event, sim.names_.lock_event}) {
        if (auto path = platform::shared_memory_path(event)) files.push_back(*path + ".event");
      }
      sim.published_.record(files);
      return sim;
    }
    if (!sim.child_.running()) {
      return std::unexpected(
          kit_error(platform::ErrorKind::closed, "lmu-sim ended before it was ready"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(
          kit_error(platform::ErrorKind::timed_out, "lmu-sim did not get ready"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

LmuControlBlock* LmuSimProcess::block() const {
  return reinterpret_cast<LmuControlBlock*>(control_.writable_data());
}

// One command is in flight at a time, because the call returns only on the matching answer, the
// child's end or the deadline.
platform::Result<void> LmuSimProcess::send(LmuCommand command, std::int32_t arg,
                                           const std::vector<std::string>& texts) {
  if (!control_.valid()) {
    return std::unexpected(kit_error(platform::ErrorKind::closed, "lmu-sim is not running"));
  }
  LmuControlBlock* b = block();
  b->command = static_cast<std::int32_t>(command);
  b->arg = arg;
  // Clearing first keeps a shorter text from ending in the tail of an earlier one. At most 63
  // bytes of each text are copied, so a 70-byte name loses its last 7, and texts after the fourth
  // are ignored.
  std::memset(b->texts, 0, sizeof(b->texts));
  for (std::size_t i = 0; i < texts.size() && i < 4; ++i) {
    std::memcpy(b->texts[i], texts[i].data(), std::min<std::size_t>(texts[i].size(), 63));
  }
  // The number goes up last, once the command is complete. If it stood at 4, this stores 5 and the
  // loop waits for ack_seq to become 5.
  const std::uint32_t seq = at(b->command_seq).load() + 1;
  at(b->command_seq).store(seq);
  // The answer or the process's end, however long a loaded machine starves the game.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (at(b->ack_seq).load() != seq) {
    if (!child_.running()) {
      return std::unexpected(kit_error(platform::ErrorKind::closed, "lmu-sim ended"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(kit_error(platform::ErrorKind::timed_out, "lmu-sim did not answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

platform::Result<void> LmuSimProcess::pause_at(double t) {
  // The time has to be in the block before send() raises the sequence number. With no block this
  // is skipped, and send() reports the closed state.
  if (control_.valid()) block()->pause_at = t;
  return send(LmuCommand::pause_at);
}

platform::Result<void> LmuSimProcess::change_car(const LmuCarScript& car) {
  return send(LmuCommand::change_car, 0,
              {car.veh_filename, car.vehicle_name, car.model, car.vehicle_class});
}

platform::Result<void> LmuSimProcess::quit() {
  // There are two waits, one for the acknowledgement and one for the process to end, each with its
  // own kPatience.
  if (auto r = send(LmuCommand::quit); !r) return r;
  auto status = child_.wait(kPatience);
  if (!status) return std::unexpected(status.error());
  return {};
}

platform::Result<void> LmuSimProcess::kill() {
  auto status = child_.stop();
  if (!status) return std::unexpected(status.error());
  return {};
}

// The getters give zero or false without a block. The view stays attached after quit() or kill(),
// so they then return the last values written.
std::uint64_t LmuSimProcess::frames() const {
  return control_.valid() ? at(block()->frames).load() : 0;
}
std::int32_t LmuSimProcess::player_lap_number() const {
  return control_.valid() ? at(block()->player_lap).load() : 0;
}
double LmuSimProcess::session_time() const {
  return control_.valid() ? at(block()->session_time).load() : 0.0;
}

bool LmuSimProcess::paused() const { return control_.valid() && at(block()->paused).load() != 0; }

}  // namespace test_kit::lmu
