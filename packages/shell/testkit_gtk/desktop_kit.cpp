/*
 * Starts child processes for desktop tests and gives them a display and home folders of their own.
 * run() reads a child's output through a pipe and waits for it to end, while spawn() sends the
 * output to a file and returns at once, leaving the caller to collect the exit with wait_exit().
 * Both build their arrays with merged_environment() and c_args(), and the strings behind those
 * arrays must live until the spawn call returns. The display and home objects clean up in their
 * destructors, so they have to outlive the programs that use them.
 */
#include "desktop_kit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

extern char** environ;

namespace shell::gtk::testing {

namespace {

// The pointers lead into `items`, which must outlive the result and stay unchanged. That is why
// callers first copy their const argv into a local vector. The closing null is how the spawn calls
// find the end.
std::vector<char*> c_args(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // The name keeps its '=', so an extra "HOME=/tmp/x" replaces the inherited "HOME=/root" but
    // leaves "HOMEPAGE=y" alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.starts_with(name);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // For "/usr/bin:/bin", 13 characters long, the parts start at 0 and 9; after the second, start
  // becomes 14 and the loop ends.
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Xvfb picks a free display and writes its number to the pipe, so no number has to be agreed
// beforehand. `why` may be null, and it is left untouched when the pipe can't be made.
std::optional<PrivateDisplay> PrivateDisplay::start(std::string* why) {
  if (!have_program("Xvfb")) {
    if (why) *why = "Xvfb is not installed";
    return std::nullopt;
  }
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                   "-screen",   "0",          "1280x1024x24",
                                   "-nolisten", "tcp",        "-noreset"};
  auto args = c_args(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child keeps the write end, whose descriptor number it was given as the -displayfd
  // argument.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (why) *why = std::string("Xvfb did not start: ") + std::strerror(rc);
    return std::nullopt;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polling in slices of 200 ms lets the ten-second limit be checked even when nothing arrives.
  // The number is read byte by byte up to the newline: "99" and a newline become the name ":99".
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    // The parent has closed its own write end, so an Xvfb that exits early shows up as end of file
    // here instead of using up the full wait.
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (why) *why = "Xvfb gave no display number";
    return std::nullopt;
  }
  return PrivateDisplay(pid, ":" + number);
}

PrivateDisplay::PrivateDisplay(PrivateDisplay&& other) noexcept
    : pid_(other.pid_), name_(std::move(other.name_)) {
  // Without this the moved-from object's destructor would stop the server that the new object now
  // owns.
  other.pid_ = -1;
}

PrivateDisplay::~PrivateDisplay() {
  // A moved-from object holds -1, and kill() with -1 would signal every process this user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

PrivateHome::PrivateHome() {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
  // the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "pf-desktop-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  for (const char* sub : {"config", "data", "cache", "runtime", "home"}) {
    std::filesystem::create_directories(root_ / sub);
  }
  // The XDG rules want the runtime folder open to its owner alone.
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
}

PrivateHome::~PrivateHome() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::vector<std::string> PrivateHome::environment() const {
  return {"XDG_CONFIG_HOME=" + (root_ / "config").string(),
          "XDG_DATA_HOME=" + (root_ / "data").string(),
          "XDG_CACHE_HOME=" + (root_ / "cache").string(),
          "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(), "HOME=" + (root_ / "home").string()};
}

// Programs started later inherit these values too, since merged_environment() reads the same
// environment. setenv is not thread-safe, so call this before other threads use the environment.
void PrivateHome::apply() const {
  for (const auto& entry : environment()) {
    const auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

// A status of -1 means the program could not be started or was ended by a signal. argv must not be
// empty, and argv[0] is looked up in PATH.
Output run(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_extra) {
  Output out;
  std::vector<std::string> argv = argv_in;
  auto args = c_args(argv);
  auto env_items = merged_environment(env_extra);
  auto env = c_args(env_items);
  int fds[2];
  if (::pipe(fds) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return out;
  }
  // Output is drained before waiting: a child that fills the pipe would otherwise block while this
  // process waits for its exit. Reading ends when the last holder of the write end closes it.
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Unlike run(), this does not search PATH, so argv[0] must be a path to the program. The caller
// owns the child and has to reap it.
pid_t spawn(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_extra,
            const std::filesystem::path& output) {
  std::vector<std::string> argv = argv_in;
  auto args = c_args(argv);
  auto env_items = merged_environment(env_extra);
  auto env = c_args(env_items);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Descriptor 1 must already be the file at this point, so this action comes after the open.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The child is checked before the deadline, so even a timeout of 0 gets one look. A returned exit
// status also reaps the child; asking again for the same pid gives -1.
std::optional<int> wait_exit(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(50 * 1000);
  }
}

std::string read_text(const std::filesystem::path& file) {
  std::string out;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::optional<Geometry> window_geometry(const std::string& display, const std::string& name) {
  auto out = run({"xwininfo", "-display", display, "-name", name});
  if (out.status != 0) return std::nullopt;
  std::smatch w;
  std::smatch h;
  // Lines such as "Width: 800" and "Height: 600" give {800, 600}; the first match of each counts.
  static const std::regex width_re(R"(Width:\s+(\d+))");
  static const std::regex height_re(R"(Height:\s+(\d+))");
  if (!std::regex_search(out.text, w, width_re) || !std::regex_search(out.text, h, height_re)) {
    return std::nullopt;
  }
  return Geometry{std::stoi(w[1]), std::stoi(h[1])};
}

std::filesystem::path artifact_dir() {
  std::filesystem::path dir = std::filesystem::path(PF_BINARY_DIR) / "artifacts" / "desktop";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace shell::gtk::testing
