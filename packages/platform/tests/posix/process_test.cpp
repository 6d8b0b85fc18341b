/*
 * Tests starting, watching and stopping processes, and the file locks that show whether a daemon
 * is running. Locks are checked from both sides: held by another process, and held and released
 * here. Starts come in three forms: a detached program that is not our child, a child owned by a
 * handle, and a run whose output is captured. A recurring check counts zombies among our own
 * children in /proc, so a start, stop or timeout that fails to collect its process shows up.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "test_kit/fake_process.hpp"
#include "test_kit/forked.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ErrorKind;

// Streams to the end and does not ask for the size, because files in /proc report zero. A file
// that cannot be opened gives an empty string, which callers treat as not there yet or process
// gone.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout. The
// long default only costs time when a test is going to fail.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 120000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Reads the parent pid from /proc. The name in parentheses may itself hold parentheses, so parsing
// starts after the last one: from "42 (a b) S 7" it skips ") " and reads state S and parent 7.
// Returns 0 if the process is gone.
std::uint32_t parent_of(std::uint32_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  std::uint32_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Zombie children of this process: what "no zombie stays" is about.
int zombie_children() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only entries made of digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    // A process may vanish between the directory listing and the read, which leaves the text
    // empty.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Zombies of other parents are not ours to collect and would make the count depend on the
    // machine.
    if (state == 'Z' && ppid == ::getpid()) ++count;
  }
  return count;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / test_kit::unique_name("pf-proc");
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
};

TEST_F(ProcessTest, MissingLockFileIsNotLockedAndNotCreated) {
  const auto lock = folder / "ledgerd.lock";
  // Asking about a lock must not create the file, which the next check confirms.
  EXPECT_FALSE(platform::file_is_locked(lock));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(ProcessTest, UnlockedFileStaysUnlockedAndInPlace) {
  const auto lock = folder / "ledgerd.lock";
  std::ofstream(lock) << "";
  EXPECT_FALSE(platform::file_is_locked(lock));
  EXPECT_TRUE(std::filesystem::exists(lock));
  // If the query had kept a lock of its own, this acquire would be refused. The new lock is a
  // temporary and ends with the statement.
  EXPECT_TRUE(platform::FileLock::acquire(lock));  // the test left no lock behind
}

// A daemon in another process holds the lock (the kit program plays it); stopping it frees it.
TEST_F(ProcessTest, LockHeldByAnotherProcessIsSeen) {
  const auto lock = folder / "ledgerd.lock";
  platform::SpawnOptions options;
  options.program = test_kit::test_sim_program();
  options.args = {"hold-file-lock", "--path", lock.string()};
  auto daemon = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(daemon) << daemon.error().text;
  // The child needs time to start and take the lock, so this polls; trying to acquire earlier
  // could win the lock ourselves.
  ASSERT_TRUE(eventually([&] { return platform::file_is_locked(lock); }));
  auto ours = platform::FileLock::acquire(lock);
  ASSERT_FALSE(ours);
  EXPECT_EQ(ours.error().kind, ErrorKind::busy);
  ASSERT_TRUE(daemon->stop());
  // No polling here: the lock has to be gone by the time stop returns.
  EXPECT_FALSE(platform::file_is_locked(lock));
  EXPECT_TRUE(platform::FileLock::acquire(lock));
}

// A daemon may lock with plain fcntl record locks instead; those count too.
TEST_F(ProcessTest, FcntlRecordLockCounts) {
  const auto lock = folder / "ledgerd.lock";
  // Needs a second process, because record locks belong to a process and a query does not report
  // the caller's own.
  test_kit::Forked daemon([&](const test_kit::Forked::Channel& ch) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    // One locked byte at the start is enough to count, even though the file is empty.
    lk.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lk) != 0) return 1;
    ch.notify();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(daemon.wait_ready());
  EXPECT_TRUE(platform::file_is_locked(lock));
  daemon.kill();
  EXPECT_FALSE(platform::file_is_locked(lock));
}

// Under any umask, and over a file an older build left readable by everyone.
TEST_F(ProcessTest, LockFileIsTheUsersAlone) {
  const auto fresh = folder / "fresh.lock";
  const auto old = folder / "old.lock";
  std::ofstream(old) << "";
  ASSERT_EQ(::chmod(old.c_str(), 0666), 0);
  // With no umask the created file gets exactly the mode that was asked for, so 0600 must come
  // from acquire itself. The old file starts at 0666 and has to be tightened.
  const mode_t saved = ::umask(0);
  for (const auto& path : {fresh, old}) {
    SCOPED_TRACE(path.string());
    auto held = platform::FileLock::acquire(path);
    ASSERT_TRUE(held) << held.error().text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ::umask(saved);
}

TEST_F(ProcessTest, LockIsReleasedWithItsHolder) {
  const auto lock = folder / "ledgerd.lock";
  {
    auto held = platform::FileLock::acquire(lock);
    ASSERT_TRUE(held);
    // The query also sees a lock held by this very process, unlike a plain record lock query.
    EXPECT_TRUE(platform::file_is_locked(lock));
    // The lock travels with the move and the file stays locked throughout. At the end of the block
    // both objects are destroyed, and only then is the file free.
    platform::FileLock moved = std::move(*held);
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(platform::file_is_locked(lock));
  }
  EXPECT_FALSE(platform::file_is_locked(lock));
}

// Arguments reach the program as they are (no shell), and its output is appended to the log.
TEST_F(ProcessTest, DetachedProgramGetsArgumentsVerbatimAndAppendsToTheLog) {
  const auto log = folder / "ledgerd.log";
  std::ofstream(log) << "earlier run\n";
  platform::SpawnOptions options;
  options.program = "/bin/echo";
  // A shell would split the first argument at the semicolon and expand the other two.
  options.args = {"a; rm -rf /nothing", "$HOME", "*"};
  options.output_file = log;
  auto pid = platform::spawn_detached(options);
  ASSERT_TRUE(pid) << pid.error().text;
  // The earlier line is 12 bytes long with its newline, so a larger size means new output was
  // appended.
  EXPECT_TRUE(eventually([&] { return read_file(log).size() > 12; }));
  // Waits for the program to end, so the comparison below does not see half an output.
  EXPECT_TRUE(eventually([&] { return !platform::process_alive(*pid); }));
  EXPECT_EQ(read_file(log), "earlier run\na; rm -rf /nothing $HOME *\n");
}

TEST_F(ProcessTest, StartFailureCarriesTheSystemText) {
  platform::SpawnOptions options;
  options.program = folder / "ledgerd.exe";
  // Both ways of starting must report the same kind and text, although the program itself is only
  // looked up after the fork in a typical start.
  for (bool detached : {true, false}) {
    platform::Error error;
    if (detached) {
      auto pid = platform::spawn_detached(options);
      ASSERT_FALSE(pid);
      error = pid.error();
    } else {
      auto child = platform::ChildProcess::spawn(options);
      ASSERT_FALSE(child);
      error = child.error();
    }
    EXPECT_EQ(error.kind, ErrorKind::not_found);
    EXPECT_EQ(error.text,
              "cannot start " + options.program.string() + ": No such file or directory");
  }
  // A start that failed must also have collected whatever process it had created for the attempt.
  EXPECT_EQ(zombie_children(), 0);
}

// The started program is no child of the starter: it outlives the starter, and once stopped it is
// collected by the system's reaper (this test plays init by being the sub-reaper), never left a
// zombie.
TEST_F(ProcessTest, DetachedProgramOutlivesItsStarterAndLeavesNoZombie) {
  // Orphaned descendants now come to this process and not to init, so it can see whether they are
  // collected.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto log = folder / "daemon.log";
  const auto pid_file = folder / "pid";
  // The starter is a process of its own so that it can end while the daemon goes on. Its exit code
  // names the step that failed.
  test_kit::Forked app([&](const auto&) {
    platform::SpawnOptions options;
    options.program = test_kit::test_sim_program();
    options.args = {"idle"};
    options.output_file = log;
    auto pid = platform::spawn_detached(options);
    if (!pid) return 1;
    if (parent_of(*pid) == platform::current_pid()) return 2;
    // The pid goes through a file, because variables changed in the forked process do not reach
    // the parent.
    std::ofstream(pid_file) << *pid;
    return zombie_children() == 0 ? 0 : 3;
  });
  // The starter has ended once this returns, so the next check shows that the daemon outlived it.
  ASSERT_EQ(app.wait(), 0);
  const auto pid = static_cast<std::uint32_t>(std::stoul(read_file(pid_file)));
  EXPECT_TRUE(platform::process_alive(pid));
  EXPECT_TRUE(eventually([&] { return read_file(log) == "ready\n"; }));
  ASSERT_TRUE(platform::terminate_process(pid));
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_EQ(zombie_children(), 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ProcessTest, TerminateChecksItsTarget) {
  struct Case {
    std::uint32_t pid;
    ErrorKind kind;
  };
  // For kill, 0 means the caller's own process group, and 0xFFFFFFFF becomes -1, which means every
  // process it may signal; both must be refused before any signal is sent. 0x7FFFFFF0 is a
  // positive number but above the highest pid Linux hands out, so it is merely not found.
  for (Case c :
       {Case{0, ErrorKind::invalid_argument}, Case{0xFFFFFFFFu, ErrorKind::invalid_argument},
        Case{0x7FFFFFF0u, ErrorKind::not_found}}) {
    auto r = platform::terminate_process(c.pid);
    ASSERT_FALSE(r) << c.pid;
    EXPECT_EQ(r.error().kind, c.kind) << c.pid;
  }
}

TEST_F(ProcessTest, TerminateStopsAndCollectsAChild) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(platform::terminate_process(static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(platform::process_alive(static_cast<std::uint32_t>(child)));
  // -1 means there is no such child left; 0 would mean it was still running.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);  // already collected
  EXPECT_EQ(zombie_children(), 0);
}

TEST_F(ProcessTest, ChildProcessReportsItsEndAndIsCollected) {
  platform::SpawnOptions ok;
  ok.program = "/bin/true";
  platform::SpawnOptions bad;
  bad.program = "/bin/false";
  auto t = platform::ChildProcess::spawn(ok);
  auto f = platform::ChildProcess::spawn(bad);
  ASSERT_TRUE(t && f);
  // -1 stands for a failed wait, since it is no possible exit status.
  EXPECT_EQ(t->wait(5000ms).value_or(-1), 0);
  EXPECT_EQ(f->wait(5000ms).value_or(-1), 1);
  {
    platform::SpawnOptions idle;
    idle.program = test_kit::test_sim_program();
    idle.args = {"idle"};
    auto child = platform::ChildProcess::spawn(idle);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->running());
    // A timeout only gives up waiting; the child keeps running and is stopped further down.
    auto timed = child->wait(10ms);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind, ErrorKind::timed_out);
    auto idle2 = platform::ChildProcess::spawn(idle);
    ASSERT_TRUE(idle2);
    // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL is 9, so 137.
    EXPECT_EQ(child->stop().value_or(-1), 128 + SIGKILL);
  }  // idle2 is stopped by its destructor
  EXPECT_EQ(zombie_children(), 0);
}

// The program path is taken relative to the caller's folder even when the child starts elsewhere.
TEST_F(ProcessTest, RunsInItsWorkingFolder) {
  platform::SpawnOptions options;
  // A path relative to this process's folder, which would not lead to the program from the child's
  // folder.
  options.program = std::filesystem::relative(test_kit::test_sim_program());
  ASSERT_TRUE(options.program.is_relative());
  // The lock path is relative as well but is resolved by the child, so the file must appear inside
  // the working folder.
  options.args = {"hold-file-lock", "--path", "ledgerd.lock"};
  options.working_folder = folder;
  auto child = platform::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_TRUE(eventually([&] { return platform::file_is_locked(folder / "ledgerd.lock"); }));
}

TEST_F(ProcessTest, FindsProgramsAlongThePath) {
  const auto bin = folder / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "ledgerd") << "#!/bin/sh\n";
  std::ofstream(bin / "notexec") << "";
  // Only ledgerd gets the execute bit; notexec stays a plain file in the same folder and must be
  // passed over.
  std::filesystem::permissions(bin / "ledgerd", std::filesystem::perms::owner_all);
  // Copied before the variable is changed, and put back before the assertions can return early.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("/nonexistent:" + bin.string() + ":/usr/bin").c_str(), 1);
  auto found = platform::find_on_path("ledgerd");
  auto not_exec = platform::find_on_path("notexec");
  // A name with a slash is a path and not something to search for, so it is refused even though
  // bin/ledgerd exists under the test folder.
  auto with_slash = platform::find_on_path("bin/ledgerd");
  auto missing = platform::find_on_path("no-such-program-here");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, bin / "ledgerd");
  EXPECT_FALSE(not_exec);
  EXPECT_FALSE(with_slash);
  EXPECT_FALSE(missing);
}

TEST_F(ProcessTest, RunAndCaptureCollectsStandardOutput) {
  platform::SpawnOptions echo;
  echo.program = "echo";  // a bare name, found along PATH as tasklist or reg would be
  echo.args = {"Image Name", "PID"};
  auto run = platform::run_and_capture(echo, 5000ms);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exit_status, 0);
  EXPECT_EQ(run->output, "Image Name PID\n");
  EXPECT_FALSE(run->truncated);

  platform::SpawnOptions big;
  big.program = "/usr/bin/head";
  // 300,000 bytes are more than a Linux pipe holds by default (65,536), so a reader that stopped
  // at its cap of 1000 would leave head blocked or killed by SIGPIPE.
  big.args = {"-c", "300000", "/dev/zero"};
  auto capped = platform::run_and_capture(big, 5000ms, 1000);
  ASSERT_TRUE(capped) << capped.error().text;
  EXPECT_EQ(capped->output.size(), 1000u);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->exit_status, 0);  // drained to the end, never blocked on a full pipe

  platform::SpawnOptions fails;
  fails.program = "/bin/false";
  EXPECT_EQ(platform::run_and_capture(fails, 5000ms).value().exit_status, 1);
}

TEST_F(ProcessTest, RunAndCaptureReportsMissingAndOverrunningPrograms) {
  platform::SpawnOptions missing;
  missing.program = "no-such-tasklist";
  auto none = platform::run_and_capture(missing, 5000ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::not_found);

  platform::SpawnOptions idle;
  idle.program = test_kit::test_sim_program();
  idle.args = {"idle"};
  // The program does not end by itself, so the run has to stop it after 50 ms and collect it, as
  // the zombie count confirms.
  auto slow = platform::run_and_capture(idle, 50ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::timed_out);
  EXPECT_EQ(zombie_children(), 0);
}

TEST(CurrentProcess, KnowsItsExecutable) {
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe);
  // Tied to the name of the test binary: renaming that target means changing this line.
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_EQ(platform::current_pid(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
