// What the desktop tests share: a private X server, a private set of XDG folders, and running
// the X utilities the tests look at windows with.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell::gtk::testing {

// An Xvfb of its own on a display number it picked itself (-displayfd), so tests run in
// parallel. Stopped with the object.
class PrivateDisplay {
 public:
  static std::optional<PrivateDisplay> start(std::string* why = nullptr);
  PrivateDisplay(PrivateDisplay&&) noexcept;
  PrivateDisplay& operator=(PrivateDisplay&&) = delete;
  ~PrivateDisplay();
  const std::string& name() const { return name_; }  // ":N"

 private:
  PrivateDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_ = -1;
  std::string name_;
};

// A temporary folder with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and
// HOME below it; removed with the object.
class PrivateHome {
 public:
  PrivateHome();
  ~PrivateHome();
  const std::filesystem::path& root() const { return root_; }
  // The environment entries ("NAME=value") for a child process.
  std::vector<std::string> environment() const;
  // Sets them in this process.
  void apply() const;

 private:
  std::filesystem::path root_;
};

struct Output {
  int status = -1;
  std::string text;
};
// Runs argv (no shell) with `env` added to this process's environment and collects its output.
Output run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

struct Geometry {
  int width = 0;
  int height = 0;
};
// The inner size of the window named `name` on `display`, from xwininfo.
std::optional<Geometry> window_geometry(const std::string& display, const std::string& name);

// Starts argv (no shell) with `env` added, standard output and error going to `output`.
// Returns the process id, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& output);
// The exit status of `pid` once it ended within `timeout_ms` (-2: killed by a signal), or
// nothing when it is still running.
std::optional<int> wait_exit(pid_t pid, int timeout_ms);
// The whole file (empty when missing).
std::string read_text(const std::filesystem::path& file);

// Where screenshots are kept.
std::filesystem::path artifact_dir();

bool have_program(const std::string& name);

}  // namespace shell::gtk::testing
