/*
 * Starts and ends the child programs that play a game for the tests. The spawn options can first
 * be changed to run the program under another file name; then the child is spawned and polled
 * until the caller's predicate sees its shared objects. Quitting asks the child to end and then
 * collects its status.
 */
#include "test_kit/game_process.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/quit_requests.hpp"
#include "test_kit/wait.hpp"

namespace test_kit {

platform::Result<platform::ChildProcess> start_game_process(const platform::SpawnOptions& spawn,
                                                            const std::function<bool()>& published,
                                                            std::string_view what,
                                                            std::string_view objects) {
  auto child = platform::ChildProcess::spawn(spawn);
  if (!child) return std::unexpected(child.error());
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!published()) {
    // Checked on each round, so a child that exits early fails the start at once instead of using
    // up kPatience.
    if (!child->running() || std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(
          platform::Error{platform::ErrorKind::io,
                          std::string(what) + " did not publish its " + std::string(objects), 0});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::move(*child);
}

// On Windows the program is copied under the wanted file name, and folder receives the directory
// holding that copy. If the name already matches, or on other platforms, spawn and folder stay
// untouched.
platform::Result<void> run_as_image(platform::SpawnOptions& spawn, std::string_view image_name,
                                    std::shared_ptr<TempDir>& folder) {
#ifdef _WIN32
  if (spawn.program.filename() == image_name) return {};
  auto copy_folder = std::make_shared<TempDir>("pf-game-image");
  const auto image = copy_folder->path() / std::string(image_name);
  std::error_code ec;
  std::filesystem::copy_file(spawn.program, image, ec);
  if (ec) {
    return std::unexpected(
        platform::Error{platform::ErrorKind::io,
                        "cannot copy " + spawn.program.string() + ": " + ec.message(), ec.value()});
  }
  spawn.program = image;
  folder = std::move(copy_folder);
#else
  (void)spawn;
  (void)image_name;
  (void)folder;
#endif
  return {};
}

platform::Result<void> quit_game_process(platform::ChildProcess& child) {
  if (child.pid() == 0) return {};
  // A program that already ended has nothing left to ask; its status is collected below.
  if (child.running()) {
    // The child may end between running() and this request; not_found then counts as success and
    // the wait below still collects the status.
    if (auto asked = platform::request_quit(child.pid());
        !asked && asked.error().kind != platform::ErrorKind::not_found) {
      return std::unexpected(asked.error());
    }
  }
  auto status = child.wait(kPatience);
  if (!status) return std::unexpected(status.error());
  child = platform::ChildProcess();
  return {};
}

// A variable that is set but empty counts as unset.
std::filesystem::path kit_program(const char* environment_variable, std::string_view name) {
  if (const char* env = std::getenv(environment_variable); env != nullptr && env[0] != '\0') {
    return env;
  }
#ifdef PF_KIT_PROGRAM_DIR
  return std::filesystem::path(PF_KIT_PROGRAM_DIR) / (std::string(name) + PF_KIT_PROGRAM_SUFFIX);
#else
  return std::string(name);
#endif
}

}  // namespace test_kit
