// The real pacefold program on a private X server: the main window at its configured size with
// the embedded page answered by the application, a screenshot kept, "--minimized" starting
// with no window, and SIGTERM ending the program cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop_kit.hpp"

namespace {

using namespace std::chrono_literals;
namespace kit = shell::gtk::testing;

// Owns the started program, so that a failed assertion, which leaves the test early, does not
// leave the process behind. A test that has seen the program end sets pid to -1, which turns the
// destructor into a no-op.
struct Running {
  pid_t pid = -1;
  std::filesystem::path log;
  ~Running() {
    // A wait of 0 ms only asks whether the process has already ended; SIGKILL is for one that has
    // not.
    if (pid > 0 && !kit::wait_exit(pid, 0)) {
      ::kill(pid, SIGKILL);
      kit::wait_exit(pid, 5000);
    }
  }
};

bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and gives a limit of zero one check.
  return check();
}

std::vector<std::string> program_env(const kit::PrivateDisplay& display,
                                     const kit::PrivateHome& home) {
  auto env = home.environment();
  env.push_back("DISPLAY=" + display.name());
  env.push_back("WAYLAND_DISPLAY=");
  // The tests search the log for plain phrases, which colour codes could break up.
  env.push_back("NO_COLOR=1");
  env.push_back("PACEFOLD_LOG=info,shell::gtk=debug");
  // Xvfb has no GPU: pages paint in software, where the screenshot sees them.
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  return env;
}

class PacefoldDesktop : public ::testing::Test {
 protected:
  // A machine without an X server or xwininfo skips these tests instead of failing them.
  // GTEST_SKIP returns from SetUp and the test body does not run, so start() can use display_
  // unchecked.
  void SetUp() override {
    std::string why;
    auto display = kit::PrivateDisplay::start(&why);
    if (!display) GTEST_SKIP() << why;
    display_.emplace(std::move(*display));
    if (!kit::have_program("xwininfo")) GTEST_SKIP() << "xwininfo is not installed";
  }
  Running start(std::vector<std::string> extra_args) {
    Running r;
    r.log = home_.root() / "pacefold.log";
    std::vector<std::string> argv{PF_PACEFOLD_PROGRAM};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    r.pid = kit::spawn(argv, program_env(*display_, home_), r.log);
    return r;
  }
  std::optional<kit::PrivateDisplay> display_;
  kit::PrivateHome home_;
};

TEST_F(PacefoldDesktop, MainWindowShowsThePageWhichReadsTheRecorderStatus) {
  Running app = start({});
  ASSERT_GT(app.pid, 0);
  std::optional<kit::Geometry> geometry;
  ASSERT_TRUE(eventually(120s, [&] {
    geometry = kit::window_geometry(display_->name(), "Pacefold");
    return geometry.has_value();
  })) << kit::read_text(app.log);
  EXPECT_EQ(geometry->width, 760);
  EXPECT_EQ(geometry->height, 700);

  // Without a front-end build the embedded page is a placeholder that calls nothing.
  if (!std::filesystem::exists(std::filesystem::path(PF_SOURCE_DIR) / "ui/dist/index.html")) {
    ::kill(app.pid, SIGTERM);
    // app.pid stays set here, so the destructor still kills the program if SIGTERM has not ended
    // it by then.
    GTEST_SKIP() << "front-end not built (ui/dist)";
  }
  // EXPECT and not ASSERT: when the page never gets its answer, the test goes on and still takes
  // the screenshot.
  EXPECT_TRUE(eventually(120s, [&] {
    return kit::read_text(app.log).find("window `main`: get_recorder_status answered (ok)") !=
           std::string::npos;
  })) << kit::read_text(app.log);

  std::this_thread::sleep_for(500ms);  // the answer's repaint
  auto shot = kit::artifact_dir() / "pacefold_main_window.png";
  kit::run({"import", "-display", display_->name(), "-window", "root", shot.string()});
  EXPECT_TRUE(std::filesystem::exists(shot));

  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  auto code = kit::wait_exit(app.pid, 20000);
  ASSERT_TRUE(code) << "pacefold did not end after SIGTERM\n" << kit::read_text(app.log);
  EXPECT_EQ(*code, 0) << kit::read_text(app.log);
  // The process has been waited for and the system may give its number to another, so the
  // destructor must not signal it.
  app.pid = -1;
}

TEST_F(PacefoldDesktop, MinimizedStartsWithoutTheMainWindow) {
  Running app = start({"--minimized"});
  ASSERT_GT(app.pid, 0);
  // A window that never appears cannot be waited for. The test waits for the end of setup in the
  // log instead, then allows one more second for a late window before it looks.
  ASSERT_TRUE(eventually(120s, [&] {
    return kit::read_text(app.log).find("Pacefold setup complete") != std::string::npos;
  })) << kit::read_text(app.log);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(kit::window_geometry(display_->name(), "Pacefold").has_value());

  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  auto code = kit::wait_exit(app.pid, 20000);
  ASSERT_TRUE(code) << "pacefold did not end after SIGTERM\n" << kit::read_text(app.log);
  EXPECT_EQ(*code, 0) << kit::read_text(app.log);
  app.pid = -1;
}

}  // namespace
