// Start-up of the real program (headless) up to "Pacefold setup complete", and the CPU share of
// the running program while no game runs (target: under 0.5 % of a core). Start-up with a store of
// 10,000 sessions reports "vs_100_sessions": its time over start-up with 100, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <activity_store/db/database.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// PACEFOLD_BIN wins whenever it is set, even to an empty string. Otherwise the path is worked out
// from the benchmark's own executable, two levels up: build/bench/bench_startup leads to
// build/app/pacefold.
fs::path pacefold_binary() {
  if (const char* p = std::getenv("PACEFOLD_BIN")) return p;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "pacefold";
}

// A throwaway home that Running hands to the program through the XDG variables. Declare it before
// the Running that uses it: locals are destroyed in reverse, so the program has ended before its
// files are deleted.
struct Home {
  Home() {
    std::string pattern = (fs::temp_directory_path() / "pacefold-bench-XXXXXX").string();
    // mkdtemp writes the unique suffix into the string it is given, hence the writable buffer.
    root = ::mkdtemp(pattern.data());
    for (const char* sub : {"data/pacefold", "config", "runtime"})
      fs::create_directories(root / sub);
    // The XDG rules want the runtime directory open to its owner alone; this call replaces the
    // mode, so group and other bits are dropped.
    fs::permissions(root / "runtime", fs::perms::owner_all);
    // The temporary stream closes at the end of the statement, so the preferences are written out
    // before a program can start on this home.
    std::ofstream(root / "data/pacefold/preferences.json")
        << R"({"closeBehavior":"tray","autoUpload":false,"autostart":false,"viewerPort":4061})";
  }
  ~Home() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

// One child process with its standard output on a pipe. The constructor returns without waiting
// for the program; wait_for does that. If pipe or fork fails, pid stays at -1, wait_for returns
// false and the destructor has no process to end.
struct Running {
  pid_t pid = -1;
  int out = -1;
  std::string seen;

  Running(const Home& home) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    // From here to _exit only the child runs. Descriptor 1 alone is redirected, so text on
    // standard error is not seen by wait_for.
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::setenv("XDG_DATA_HOME", (home.root / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home.root / "config").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home.root / "runtime").c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("PACEFOLD_LOG", "info", 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      // /proc/self/exe still names the benchmark until the exec succeeds, so the lookup works in
      // the child too. If the exec fails, _exit leaves without running the exit handlers inherited
      // from the benchmark, and wait_for then meets end of file.
      auto bin = pacefold_binary();
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The write end had to be closed in the parent first: while a copy stayed open here, read
    // would not report end of file after the child's death.
    out = fds[0];
  }
  // Blocks until the text has appeared or the output ends; false means end of file or a read
  // error. Text that arrived during an earlier call counts as well.
  bool wait_for(std::string_view text) {
    char buf[4096];
    // The search covers all the output so far, so a message split over two reads, "Pacefold se"
    // and "tup complete", is still found.
    while (seen.find(text) == std::string::npos) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Keeps the pipe drained so the program never blocks on its log.
  void drain_in_background() {
    // The thread holds the descriptor by value and does not touch this object, so it may outlive
    // it. It ends when the child's exit closes the pipe.
    std::thread([fd = out] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }).detach();
    // Gives the descriptor up to the thread, so the destructor does not close it during a read.
    // wait_for returns false for new text after this.
    out = -1;
  }
  ~Running() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      // Waiting reaps the child and makes sure it has stopped writing before the Home is removed.
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    // Closed after the wait, so log lines written during shutdown do not hit a broken pipe.
    if (out >= 0) ::close(out);
  }
};

// User plus system time of the whole process, all threads together, since its start. Callers
// subtract two readings; the result is 0 when the stat text cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the process name in parentheses and may itself hold spaces or parentheses,
  // so the last one marks its end. Skipping two characters lands on field 3.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // i is the field number as proc counts it: for "42 (a b) S 1" the first word read is "S", field
  // 3.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // Both fields are in clock ticks: at 100 ticks a second, 250 and 50 make 3.0 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_StartupToSetupComplete(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    // The clock starts after the home is made and is read before app and home are destroyed, so
    // neither set-up nor shutdown is counted.
    const auto t0 = std::chrono::steady_clock::now();
    Running app(home);
    if (!app.wait_for("Pacefold setup complete")) {
      state.SkipWithError("pacefold did not complete its setup");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_StartupToSetupComplete)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A home whose activities.db holds `sessions` closed sessions of three laps each.
struct StoredHome : Home {
  // Builds on Home, so the preferences and folders are already there. The guard and the database
  // are locals, released before a program opens the same file.
  explicit StoredHome(int sessions) {
    const fs::path folder = root / "data" / "Dunmar";
    fs::create_directories(folder);
    auto db = activity_store::open_activity_db_at(folder / "activities.db",
                                                  activity_store::ActivitySource::Hangar);
    if (!db) std::abort();
    auto guard = db->lock();
    if (!guard) std::abort();
    const std::string n = std::to_string(sessions);
    // Each recursive query counts from 1 to n. The second is crossed with k = 1 to 3, so 100
    // sessions get 300 laps, and lap 'bench-7_2' belongs to session 'bench-7'. One transaction
    // covers both inserts, and created_at differs by a minute from row to row.
    auto seeded = (*guard)->exec(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        n +
        ") INSERT INTO sessions (id, sim, track_name, session_type, car_name, started_at, "
        "ended_at, source, metadata, created_at) SELECT 'bench-' || i, 'lmu', 'spa', 'race', "
        "'Porsche 963', '2026-01-01T10:00:00+00:00', '2026-01-01T11:00:00+00:00', 'hangar', "
        "'{\"weather\":\"dry\"}', datetime('2026-01-01', '+' || i || ' minutes') FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        n +
        "), l(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM l WHERE k < 3) INSERT INTO lap_times "
        "(id, session_id, lap_number, lap_time, completed_at) SELECT 'bench-' || i || '_' || k, "
        "'bench-' || i, k, 130.5, '2026-01-01T10:30:00+00:00' FROM n, l;"
        "COMMIT;");
    // A partly filled store would make the ratio meaningless, so a failure ends the process.
    if (!seeded) std::abort();
  }
};

// Returns -1 when setup is not reached. The result is computed before app is destroyed, so the
// program's shutdown is left out.
double startup_seconds(const Home& home) {
  const auto t0 = std::chrono::steady_clock::now();
  Running app(home);
  if (!app.wait_for("Pacefold setup complete")) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy because sorting reorders it. An even count gives the upper middle value, so 1, 2,
// 3, 4 gives 3; an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration starts the program once on each store, alternating, so both see the same load.
void BM_StartupWithStoredSessions(benchmark::State& state) {
  // Both stores are made once and kept for all iterations, so whatever the program writes there is
  // present at its next start.
  StoredHome small(100);
  StoredHome large(10'000);
  std::vector<double> with_small, with_large;
  for (auto _ : state) {
    const double a = startup_seconds(small);
    const double b = startup_seconds(large);
    if (a < 0 || b < 0) {
      state.SkipWithError("pacefold did not complete its setup");
      break;
    }
    with_small.push_back(a);
    with_large.push_back(b);
    // The reported time is that of the large store; the small one shows in the counters alone.
    state.SetIterationTime(b);
  }
  const double s = median(with_small), l = median(with_large);
  state.counters["ms_100_sessions"] = 1000.0 * s;
  state.counters["ms_10000_sessions"] = 1000.0 * l;
  // The small median is 0 when the first iteration failed, hence the guard. Medians of 0.30 s and
  // 0.24 s give 1.25.
  state.counters["vs_100_sessions"] = s > 0 ? l / s : 0;
}
BENCHMARK(BM_StartupWithStoredSessions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

void BM_IdleCpuShare(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    Running app(home);
    if (!app.wait_for("Pacefold setup complete")) {
      state.SkipWithError("pacefold did not complete its setup");
      break;
    }
    app.drain_in_background();
    std::this_thread::sleep_for(3s);  // let start-up work settle
    // CPU time and wall time are taken as differences over the same sleep, so start-up cost before
    // this point drops out.
    const double before = cpu_seconds(app.pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double used = cpu_seconds(app.pid) - before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // 0.05 s of CPU time over 10 s gives 0.5.
    state.counters["cpu_percent_of_core"] = 100.0 * used / wall;
  }
}
BENCHMARK(BM_IdleCpuShare)->Unit(benchmark::kSecond)->Iterations(1);

// Each thread's name and how often it has gone to sleep so far (each sleep ends in a wake-up).
std::map<std::string, double> sleeps_by_thread(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  // With the error_code, a process that has gone yields an empty map instead of an exception.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string name;
    double sleeps = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      // The prefix is 24 characters long, and stod skips the tab after it. Matching at the start
      // of the line keeps the nonvoluntary count out.
      if (line.starts_with("voluntary_ctxt_switches:")) sleeps = std::stod(line.substr(24));
    }
    // Threads that share a name are added together.
    out[name] += sleeps;
  }
  return out;
}

// The running program's wake-ups while no game runs, against the sum of the timers its design
// asks for when idle: the sync poll and the tray status task every 2 s, the daemon pipe client's
// attempt every 3 s, the heartbeat and the game detection every 5 s (1.73 a second).
void BM_IdleWakeups(benchmark::State& state) {
  constexpr double kTimerWakeupsPerSecond = 1.0 / 2 + 1.0 / 2 + 1.0 / 3 + 1.0 / 5 + 1.0 / 5;
  for (auto _ : state) {
    Home home;
    Running app(home);
    if (!app.wait_for("Pacefold setup complete")) {
      state.SkipWithError("pacefold did not complete its setup");
      break;
    }
    app.drain_in_background();
    std::this_thread::sleep_for(3s);  // let start-up work settle
    const auto before = sleeps_by_thread(app.pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20s);
    const auto after = sleeps_by_thread(app.pid);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double total = 0;
    for (const auto& [name, sleeps] : after) {
      const auto was = before.find(name);
      // A name missing from the first reading counts from zero. A rise from 10 to 50 over 20 s is
      // 2 a second.
      const double rate = (sleeps - (was == before.end() ? 0 : was->second)) / wall;
      total += rate;
    }
    state.counters["wakeups_per_s"] = total;
    state.counters["timers_per_s"] = kTimerWakeupsPerSecond;
    // 1 means as many wake-ups as the timers account for; about 3.47 a second would give 2.
    state.counters["vs_timers"] = total / kTimerWakeupsPerSecond;
  }
}
BENCHMARK(BM_IdleWakeups)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
