// The whole application as a sim racer runs it: the release `pacefold` binary, headless, in a
// private home, recording the kit's Le Mans Ultimate (another process, default object names) at
// 60 and at 400 frames a second, and idle with the local API on. Over a 10 s window it reports the
// process's CPU share of one core and its wake-ups (voluntary context switches of all threads) per
// second, each next to a bare thread measured in the same run: one that only waits for the
// game's data event and copies the region (recording), or only sleeps in one blocking wait
// (idle). Goals: recording at 60 Hz costs at most 1.5 times the bare reader's CPU, with wake-ups at
// most 1.3 times the frame rate (`*_goal_ratio` at most 1); under 0.2 % idle. The application's
// log is searched for frames it could not take ("stream lagged", updates missed). iRacing, Assetto
// Corsa and Forza Horizon 6 are recorded at 60 Hz the same way, each next to its own bare reader
// (for Forza's Data Out: a UDP socket that receives and copies each datagram). A third case
// records with autoUpload on against a fake cloud that takes every request and never answers,
// next to the same recording without a cloud in the same run: CPU and wake-ups unchanged, and the
// stored samples per second of recorded laps the same (no frame lost). The application looks for
// games in the machine's process list: where the machine allows it, the program runs in process,
// mount and network namespaces of its own with its own /dev/shm, so that only its cases' games are
// found.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <activity_store/db/database.hpp>
#include <activity_store/db/location.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <platform/named_event.hpp>
#include <platform/process.hpp>
#include <platform/shared_memory.hpp>
#include <sstream>
#include <string>
#include <test_kit/assetto_corsa/ac_game.hpp>
#include <test_kit/fake_cloud.hpp>
#include <test_kit/forza_horizon_6/fh6_game.hpp>
#include <test_kit/iracing/iracing_game.hpp>
#include <test_kit/lmu/lmu_game.hpp>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace kit = test_kit::lmu;
using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::seconds(10);

// Before main: the program again, inside private namespaces, when that works here; its exit status
// is this one's. Where it does not (no rights), the cases run among the machine's processes.
struct PrivateNamespaces {
  PrivateNamespaces() {
    if (std::getenv("PF_BENCH_IN_NS") != nullptr) return;
    ::setenv("PF_BENCH_IN_NS", "1", 1);
    constexpr const char* kSetup =
        "ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /dev/shm";
    const std::string probe = std::string(
                                  "unshare --pid --fork --kill-child --mount-proc --net sh "
                                  "-c '") +
                              kSetup + "' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) return;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string script = std::string(kSetup) + " && exec \"$0\" \"$@\"";
    std::vector<const char*> argv = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                                     "--net",   "sh",    "-c",     script.c_str(), self.c_str()};
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
    argv.push_back(nullptr);
    ::execvp("unshare", const_cast<char* const*>(argv.data()));
    std::_Exit(127);
  }
};
const PrivateNamespaces private_namespaces;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// CPU seconds and voluntary context switches of every thread of a process (or one thread).
struct Usage {
  double cpu_s = 0;
  double sleeps = 0;
};

Usage task_usage(const fs::path& task) {
  Usage u;
  // The scheduler's own count of nanoseconds on a CPU, where the kernel keeps it: the clock-tick
  // counts of stat only sample, and 0.1 % of a core over the window is a single tick.
  std::istringstream schedstat(read_text(task / "schedstat"));
  double run_ns = -1;
  if (!(schedstat >> run_ns)) run_ns = -1;
  const std::string stat = read_text(task / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return u;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  u.cpu_s = run_ns >= 0 ? run_ns / 1e9 : (utime + stime) / double(::sysconf(_SC_CLK_TCK));
  std::istringstream status(read_text(task / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.sleeps = std::stod(line.substr(24));
  }
  return u;
}

Usage process_usage(pid_t pid) {
  Usage total;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  // Threads that ended are in the process's own counters only for CPU; the window is short and
  // the application's threads live for the whole run.
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(proc / "task", ec)) {
    const Usage u = task_usage(t.path());
    total.cpu_s += u.cpu_s;
    total.sleeps += u.sleeps;
  }
  return total;
}

struct Share {
  double cpu_percent = 0;
  double wakeups_per_s = 0;
};

template <class Sample>
Share measure(Sample sample) {
  const Usage u0 = sample();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  const Usage u1 = sample();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {100.0 * (u1.cpu_s - u0.cpu_s) / wall, (u1.sleeps - u0.sleeps) / wall};
}

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

Share thread_share(pid_t tid) {
  const fs::path task = fs::path("/proc/self/task") / std::to_string(tid);
  return measure([&] { return task_usage(task); });
}

// The least a recorder of this game can do: wait for the data event, copy the region. Written
// with the system calls themselves (one futex wait on the event's word, one copy of the mapping),
// so that the reference stays the same whatever the platform layer does.
Share bare_event_waiter(const kit::LmuObjectNames& names) {
  auto data_path = platform::shared_memory_path(names.data);
  auto event_path = platform::shared_memory_path(names.data_event);
  if (!data_path || !event_path) return {};
  const int data_fd = ::open(data_path->c_str(), O_RDONLY | O_CLOEXEC);
  const int event_fd = ::open((*event_path + ".event").c_str(), O_RDWR | O_CLOEXEC);
  struct stat st {};
  if (data_fd < 0 || event_fd < 0 || ::fstat(data_fd, &st) != 0 || st.st_size <= 0) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  void* region = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, data_fd, 0);
  void* word = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, event_fd, 0);
  ::close(data_fd);
  ::close(event_fd);
  if (region == MAP_FAILED || word == MAP_FAILED) return {};
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::jthread bare([&] {
    tid.store(current_tid());
    std::vector<std::byte> buffer(size);
    std::atomic_ref<std::uint32_t> signal(*static_cast<std::uint32_t*>(word));
    const timespec slice{0, 250'000'000};
    while (!stop.load()) {
      if (signal.exchange(0) == 0) {
        ::syscall(SYS_futex, word, FUTEX_WAIT, 0, &slice, nullptr, 0);
        continue;
      }
      std::memcpy(buffer.data(), region, size);
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
    }
  });
  while (tid.load() == 0) std::this_thread::yield();
  const Share share = thread_share(tid.load());
  stop.store(true);
  bare.join();
  ::munmap(region, size);
  ::munmap(word, 4);
  return share;
}

// A mapping of a game's object, read-only, for a bare reader; unmapped when dropped.
struct BareMapping {
  void* at = MAP_FAILED;
  std::size_t size = 0;
  explicit BareMapping(const std::string& name, bool writable = false, std::string_view ext = "") {
    auto path = platform::shared_memory_path(name);
    if (!path) return;
    const int fd =
        ::open((*path + std::string(ext)).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      size = static_cast<std::size_t>(st.st_size);
      at = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    }
    ::close(fd);
  }
  ~BareMapping() {
    if (at != MAP_FAILED) ::munmap(at, size);
  }
  bool ok() const { return at != MAP_FAILED; }
  std::int32_t word(std::size_t offset) const {
    std::int32_t v = 0;
    std::memcpy(&v, static_cast<const std::byte*>(at) + offset, 4);
    return v;
  }
};

// Runs `body` on a thread of its own for the measuring window; its share.
template <class Body>
Share bare_thread(Body body) {
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::jthread bare([&] {
    tid.store(current_tid());
    body(stop);
  });
  while (tid.load() == 0) std::this_thread::yield();
  const Share share = thread_share(tid.load());
  stop.store(true);
  return share;
}

// The least an iRacing reader can do: wait for the data-valid event, pick the buffer with the
// newest tick, copy the header and that buffer, and take it only when its tick is new.
Share bare_iracing_reader(const test_kit::iracing::IRacingNames& names) {
  const BareMapping map(names.mapping);
  const BareMapping event(names.event, true, ".event");
  if (!map.ok() || !event.ok()) return {};
  return bare_thread([&](std::atomic<bool>& stop) {
    std::vector<std::byte> copy(map.size);
    std::atomic_ref<std::uint32_t> signal(*static_cast<std::uint32_t*>(event.at));
    const timespec slice{0, 250'000'000};
    std::int32_t last_tick = -1;
    while (!stop.load()) {
      if (signal.exchange(0) == 0) {
        ::syscall(SYS_futex, event.at, FUTEX_WAIT, 0, &slice, nullptr, 0);
        continue;
      }
      const std::int32_t buffers = std::clamp(map.word(32), 1, 4);
      const auto len = static_cast<std::size_t>(std::max(map.word(36), 0));
      std::size_t newest = 0;
      for (std::size_t i = 1; i < std::size_t(buffers); ++i) {
        if (map.word(48 + i * 16) > map.word(48 + newest * 16)) newest = i;
      }
      const std::int32_t tick = map.word(48 + newest * 16);
      const auto offset = static_cast<std::size_t>(std::max(map.word(48 + newest * 16 + 4), 0));
      if (tick == last_tick || offset + len > map.size) continue;
      std::memcpy(copy.data(), map.at, 112);
      std::memcpy(copy.data() + 112, static_cast<const std::byte*>(map.at) + offset, len);
      if (map.word(48 + newest * 16) != tick) continue;
      last_tick = tick;
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
  });
}

// Assetto Corsa signals nothing: the least a reader can do is look at the physics packet id as
// often as the adapter does and copy both pages when it moved.
Share bare_ac_reader(const test_kit::ac::AcNames& names, std::chrono::milliseconds poll) {
  const BareMapping physics(names.physics);
  const BareMapping graphics(names.graphics);
  if (!physics.ok() || !graphics.ok()) return {};
  return bare_thread([&](std::atomic<bool>& stop) {
    std::vector<std::byte> copy(physics.size + graphics.size);
    std::int32_t last = physics.word(0) - 1;
    while (!stop.load()) {
      std::this_thread::sleep_for(poll);
      const std::int32_t id = physics.word(0);
      if (id == last) continue;
      last = id;
      std::memcpy(copy.data(), physics.at, physics.size);
      std::memcpy(copy.data() + physics.size, graphics.at, graphics.size);
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
  });
}

// The least a Data Out reader can do: a socket on the game's port, each datagram received and
// copied. Bound before the game is measured; empty when the port cannot be had.
Share bare_udp_reader(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval slice{0, 250'000};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) {
    ::close(fd);
    return {};
  }
  const Share share = bare_thread([&](std::atomic<bool>& stop) {
    std::array<std::byte, 2048> datagram{};
    std::vector<std::byte> copy(datagram.size());
    while (!stop.load()) {
      const auto n = ::recv(fd, datagram.data(), datagram.size(), 0);
      if (n <= 0) continue;
      std::memcpy(copy.data(), datagram.data(), static_cast<std::size_t>(n));
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
  });
  ::close(fd);
  return share;
}

// The least an idle program can do: one blocking wait.
Share bare_sleeper() {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<pid_t> tid{0};
  std::jthread bare([&] {
    tid.store(current_tid());
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stop; });
  });
  while (tid.load() == 0) std::this_thread::yield();
  const Share share = thread_share(tid.load());
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  return share;
}

// A private home with preferences, the release binary started in it, stopped with SIGTERM.
class AppRun {
 public:
  // `token`: signed in with it (the token file the application keeps between runs).
  explicit AppRun(const std::string& prefs, const std::string& token = {}) {
    std::string pattern = (fs::temp_directory_path() / "pf-bench-app-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* sub : {"data", "config", "runtime"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    fs::create_directories(root_ / "data" / "pacefold");
    std::ofstream(root_ / "data" / "pacefold" / "preferences.json") << prefs;
    if (!token.empty()) {
      const fs::path token_file = root_ / "data" / "pacefold" / "auth-token";
      std::ofstream(token_file) << token;
      fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write);
    }
    platform::SpawnOptions spawn;
    spawn.program = PF_PACEFOLD_PROGRAM;
    spawn.output_file = log();
    auto child = platform::ChildProcess::spawn(spawn);
    if (child) child_.emplace(std::move(*child));
  }
  ~AppRun() {
    (void)stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool running() const { return child_.has_value(); }
  pid_t pid() const { return static_cast<pid_t>(child_->pid()); }
  fs::path log() const { return root_ / "pacefold.log"; }
  bool wait_for_log(std::string_view text, std::chrono::seconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (read_text(log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The exit status after SIGTERM (-1 when it did not end within 5 s).
  int stop() {
    if (!child_) return -1;
    ::kill(pid(), SIGTERM);
    auto status = child_->wait(std::chrono::seconds(5));
    child_.reset();
    return status ? *status : -1;
  }

 private:
  fs::path root_;
  std::optional<platform::ChildProcess> child_;
};

// The game's objects in a folder of this run's own: another game on the machine (a test of the kit
// under the default names) is neither recorded nor disturbed.
class PrivateShmFolder {
 public:
  PrivateShmFolder() {
    std::string pattern = (fs::temp_directory_path() / "pf-bench-shm-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    ::setenv("PACEFOLD_SHM_DIR", folder_.c_str(), 1);
  }
  ~PrivateShmFolder() {
    ::unsetenv("PACEFOLD_SHM_DIR");
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

 private:
  fs::path folder_;
};

void BM_AppRecordingLmu(benchmark::State& state) {
  const PrivateShmFolder shm;
  const double rate = double(state.range(0));
  kit::LmuSimOptions options;
  options.script.rate_hz = rate;
  options.script.cars = 20;
  options.script.player_lap_seconds = {90.0};
  auto sim = kit::LmuSimProcess::start(options);
  if (!sim) {
    state.SkipWithError(sim.error().text.c_str());
    return;
  }
  Share app_share;
  int exit_code = -1;
  int frames_not_taken_logs = 0;
  {
    AppRun app(R"({"closeBehavior":"tray","autoUpload":false,"autostart":false,"viewerPort":4061,)"
               R"("localApiEnabled":false})");
    if (!app.running() || !app.wait_for_log("Telemetry recording initialized for session",
                                            std::chrono::seconds(30))) {
      state.SkipWithError("the application did not start recording");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto _ : state) app_share = measure([&] { return process_usage(app.pid()); });
    exit_code = app.stop();
    const std::string log = read_text(app.log());
    for (const std::string_view text : {"stream lagged", "LMU capture fell behind the game"}) {
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++frames_not_taken_logs;
      }
    }
  }
  // The application is gone: the bare waiter is the only one taking the game's signals.
  const Share bare = bare_event_waiter(options.script.names);
  (void)sim->quit();
  state.counters["app_cpu_percent"] = app_share.cpu_percent;
  state.counters["app_wakeups_per_s"] = app_share.wakeups_per_s;
  state.counters["bare_cpu_percent"] = bare.cpu_percent;
  state.counters["bare_wakeups_per_s"] = bare.wakeups_per_s;
  state.counters["cpu_ratio_to_bare"] =
      bare.cpu_percent > 0 ? app_share.cpu_percent / bare.cpu_percent : 0.0;
  state.counters["cpu_goal_ratio"] =
      bare.cpu_percent > 0 ? app_share.cpu_percent / bare.cpu_percent / 1.5 : 0.0;
  state.counters["wakeups_per_frame"] = app_share.wakeups_per_s / rate;
  state.counters["wakeups_goal_ratio"] = app_share.wakeups_per_s / (1.3 * rate);
  state.counters["frames_not_taken_logs"] = frames_not_taken_logs;
  state.counters["exit_code_after_sigterm"] = exit_code;
}
BENCHMARK(BM_AppRecordingLmu)->Arg(60)->Arg(400)->Iterations(1)->Unit(benchmark::kSecond);

// Records with the application for the window; its share, the log lines of frames it could not
// take, and its exit status after SIGTERM. False when it did not start recording.
struct AppRecording {
  Share share;
  int not_taken_logs = 0;
  int exit_code = -1;
  std::string failure;  // the end of the log of an application that did not record
};
bool record_app(benchmark::State& state, const std::string& prefs, AppRecording& out) {
  AppRun app(prefs);
  // A file the application does not take means its defaults: another game setting than meant.
  if (app.running() && app.wait_for_log("not a valid preferences file", std::chrono::seconds(2))) {
    out.failure = "the preferences were not taken: " + prefs;
    return false;
  }
  if (!app.running() ||
      !app.wait_for_log("Telemetry recording initialized for session", std::chrono::seconds(30))) {
    const std::string log = read_text(app.log());
    out.failure = log.substr(log.size() > 600 ? log.size() - 600 : 0);
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto _ : state) out.share = measure([&] { return process_usage(app.pid()); });
  out.exit_code = app.stop();
  const std::string log = read_text(app.log());
  for (const std::string_view text : {"stream lagged", "fell behind the game"}) {
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++out.not_taken_logs;
    }
  }
  return true;
}

void report(benchmark::State& state, const AppRecording& app, const Share& bare, double rate) {
  state.counters["app_cpu_percent"] = app.share.cpu_percent;
  state.counters["app_wakeups_per_s"] = app.share.wakeups_per_s;
  state.counters["bare_cpu_percent"] = bare.cpu_percent;
  state.counters["bare_wakeups_per_s"] = bare.wakeups_per_s;
  state.counters["cpu_ratio_to_bare"] =
      bare.cpu_percent > 0 ? app.share.cpu_percent / bare.cpu_percent : 0.0;
  state.counters["cpu_goal_ratio"] =
      bare.cpu_percent > 0 ? app.share.cpu_percent / bare.cpu_percent / 1.3 : 0.0;
  state.counters["wakeups_ratio_to_bare"] =
      bare.wakeups_per_s > 0 ? app.share.wakeups_per_s / bare.wakeups_per_s : 0.0;
  state.counters["wakeups_per_frame"] = app.share.wakeups_per_s / rate;
  state.counters["wakeups_goal_ratio"] = app.share.wakeups_per_s / (1.3 * rate);
  state.counters["frames_not_taken_logs"] = app.not_taken_logs;
  state.counters["exit_code_after_sigterm"] = app.exit_code;
}

constexpr std::string_view kRecordingPrefs =
    R"({"closeBehavior":"tray","autoUpload":false,"autostart":false,"viewerPort":4061,)"
    R"("localApiEnabled":false,)"
    R"("experimentalSimAutoDetect":true})";

void BM_AppRecordingIRacing(benchmark::State& state) {
  const PrivateShmFolder shm;
  test_kit::iracing::IRacingSimOptions options;
  options.script.rate_hz = 60;
  options.script.lap_seconds = {90.0};
  auto sim = test_kit::iracing::IRacingSimProcess::start(options);
  if (!sim) {
    state.SkipWithError(sim.error().text.c_str());
    return;
  }
  AppRecording app;
  if (!record_app(state, std::string(kRecordingPrefs), app)) {
    state.SkipWithError(("the application did not start recording: " + app.failure).c_str());
    return;
  }
  const Share bare = bare_iracing_reader(options.script.names);
  (void)sim->quit();
  report(state, app, bare, 60);
}
BENCHMARK(BM_AppRecordingIRacing)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AppRecordingAssettoCorsa(benchmark::State& state) {
  const PrivateShmFolder shm;
  test_kit::ac::AcSimOptions options;
  options.script.rate_hz = 60;
  options.script.lap_seconds = {90.0};
  auto sim = test_kit::ac::AcSimProcess::start(options);
  if (!sim) {
    state.SkipWithError(sim.error().text.c_str());
    return;
  }
  AppRecording app;
  if (!record_app(state, std::string(kRecordingPrefs), app)) {
    state.SkipWithError(("the application did not start recording: " + app.failure).c_str());
    return;
  }
  // The adapter looks at the packet id every 2 ms between changes.
  const Share bare = bare_ac_reader(options.script.names, std::chrono::milliseconds(2));
  (void)sim->quit();
  report(state, app, bare, 60);
}
BENCHMARK(BM_AppRecordingAssettoCorsa)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AppRecordingFh6(benchmark::State& state) {
  const PrivateShmFolder shm;
  // A port of this run's own, away from the default that another game on the machine may use.
  const auto port = static_cast<std::uint16_t>(40000 + (::getpid() + 1) % 20000);
  test_kit::fh6::Fh6Script script;
  script.event = true;
  script.rate_hz = 60;
  script.lap_seconds = {90.0};
  platform::SpawnOptions spawn;
  spawn.program = test_kit::fh6::fh6_sim_program();
  spawn.args = test_kit::fh6::fh6_sim_arguments(script, port);
  // The application knows the game by its image name.
  spawn.argv0 = "C:\\Games\\Forza Horizon 6\\ForzaHorizon6.exe";
  spawn.end_with_parent = true;
  auto game = platform::ChildProcess::spawn(spawn);
  if (!game) {
    state.SkipWithError(game.error().text.c_str());
    return;
  }
  std::string prefs(kRecordingPrefs);
  prefs.pop_back();
  prefs += R"(,"fh6DataOutPort":)" + std::to_string(port) + "}";
  AppRecording app;
  if (!record_app(state, prefs, app)) {
    ::kill(static_cast<pid_t>(game->pid()), SIGTERM);
    (void)game->wait(std::chrono::seconds(5));
    state.SkipWithError(("the application did not start recording: " + app.failure).c_str());
    return;
  }
  // The application is gone: the port is the bare reader's.
  const Share bare = bare_udp_reader(port);
  ::kill(static_cast<pid_t>(game->pid()), SIGTERM);
  (void)game->wait(std::chrono::seconds(5));
  report(state, app, bare, 60);
}
BENCHMARK(BM_AppRecordingFh6)->Iterations(1)->Unit(benchmark::kSecond);

// Samples stored per second of the completed laps of the run's one session (60 when every frame
// of a 60 Hz game is kept); read from the run's database once the application has ended.
double stored_samples_per_lap_second() {
  auto path = activity_store::activity_db_path();
  if (!path) return 0;
  auto db = activity_store::open_activity_db_at(*path, activity_store::ActivitySource::Hangar, {});
  if (!db) return 0;
  auto sessions = db->list_sessions(1);
  if (!sessions || sessions->empty()) return 0;
  const std::string id = sessions->front().id;
  auto laps = db->get_laps(id);
  auto files = db->list_telemetry_files(id);
  if (!laps || !files) return 0;
  double samples = 0, seconds = 0;
  // The first lap began before the recording did.
  for (std::size_t i = 1; i < laps->size(); ++i) {
    const auto& lap = (*laps)[i];
    if (!lap.lapTime || activity_store::is_incomplete(lap)) continue;
    for (const auto& f : *files) {
      if (f.lap && *f.lap == lap.lapNumber) {
        samples += f.sampleCount;
        seconds += *lap.lapTime;
      }
    }
  }
  return seconds > 0 ? samples / seconds : 0;
}

struct CloudRun {
  Share share;
  double samples_per_s = 0;
};

// Records the game for the window and a little longer; false when the application did not start
// recording.
bool record_for_window(const std::string& prefs, const std::string& token, CloudRun& out) {
  AppRun app(prefs, token);
  if (!app.running() ||
      !app.wait_for_log("Telemetry recording initialized for session", std::chrono::seconds(30))) {
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out.share = measure([&] { return process_usage(app.pid()); });
  (void)app.stop();
  out.samples_per_s = stored_samples_per_lap_second();
  return true;
}

void BM_AppRecordingLmuSilentCloud(benchmark::State& state) {
  const PrivateShmFolder shm;
  kit::LmuSimOptions options;
  options.script.rate_hz = 60;
  options.script.cars = 20;
  options.script.player_lap_seconds = {3.0};
  auto sim = kit::LmuSimProcess::start(options);
  if (!sim) {
    state.SkipWithError(sim.error().text.c_str());
    return;
  }
  test_kit::FakeCloudOptions cloud_options;
  cloud_options.record_requests = false;
  test_kit::FakeCloud cloud(cloud_options);
  cloud.misbehave("*", test_kit::Misbehaviour::silent(), -1);
  const std::string prefs_head = R"({"closeBehavior":"tray","autostart":false,"viewerPort":4061,)"
                                 R"("localApiEnabled":false,"autoUpload":)";
  CloudRun without, silent;
  for (auto _ : state) {
    ::unsetenv("PACEFOLD_CLOUD_ORIGIN");
    if (!record_for_window(prefs_head + "false}", {}, without)) {
      state.SkipWithError("the application did not start recording");
      return;
    }
    ::setenv("PACEFOLD_CLOUD_ORIGIN", cloud.origin().c_str(), 1);
    const bool started = record_for_window(prefs_head + "true}", cloud.token(), silent);
    ::unsetenv("PACEFOLD_CLOUD_ORIGIN");
    if (!started) {
      state.SkipWithError("the application did not start recording with the silent cloud");
      return;
    }
  }
  (void)sim->quit();
  state.counters["no_cloud_cpu_percent"] = without.share.cpu_percent;
  state.counters["no_cloud_wakeups_per_s"] = without.share.wakeups_per_s;
  state.counters["no_cloud_samples_per_lap_s"] = without.samples_per_s;
  state.counters["silent_cloud_cpu_percent"] = silent.share.cpu_percent;
  state.counters["silent_cloud_wakeups_per_s"] = silent.share.wakeups_per_s;
  state.counters["silent_cloud_samples_per_lap_s"] = silent.samples_per_s;
  state.counters["silent_cloud_requests_waiting"] = double(cloud.waiting());
  state.counters["cpu_ratio_to_no_cloud"] =
      without.share.cpu_percent > 0 ? silent.share.cpu_percent / without.share.cpu_percent : 0.0;
  state.counters["wakeups_ratio_to_no_cloud"] =
      without.share.wakeups_per_s > 0 ? silent.share.wakeups_per_s / without.share.wakeups_per_s
                                      : 0.0;
  state.counters["samples_ratio_to_no_cloud"] =
      without.samples_per_s > 0 ? silent.samples_per_s / without.samples_per_s : 0.0;
}
BENCHMARK(BM_AppRecordingLmuSilentCloud)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AppIdleLocalApiOn(benchmark::State& state) {
  const PrivateShmFolder shm;
  Share app_share;
  {
    // A port of its own, away from the default that a running application may hold.
    const int port = 40000 + ::getpid() % 20000;
    AppRun app(R"({"closeBehavior":"tray","autoUpload":false,"autostart":false,)"
               R"("localApiEnabled":true,"viewerPort":)" +
               std::to_string(port) + "}");
    if (!app.running() || !app.wait_for_log("Pacefold setup complete", std::chrono::seconds(30))) {
      state.SkipWithError("the application did not start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (auto _ : state) app_share = measure([&] { return process_usage(app.pid()); });
  }
  const Share bare = bare_sleeper();
  state.counters["app_cpu_percent"] = app_share.cpu_percent;
  state.counters["app_wakeups_per_s"] = app_share.wakeups_per_s;
  state.counters["bare_cpu_percent"] = bare.cpu_percent;
  state.counters["bare_wakeups_per_s"] = bare.wakeups_per_s;
  state.counters["cpu_goal_ratio"] = app_share.cpu_percent / 0.2;
}
BENCHMARK(BM_AppIdleLocalApiOn)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
