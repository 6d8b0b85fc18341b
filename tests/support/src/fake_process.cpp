#include "test_kit/fake_process.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "test_kit/shared_memory_publisher.hpp"

namespace test_kit {

std::filesystem::path test_sim_program() {
  if (const char* env = std::getenv("PACEFOLD_TEST_SIM"); env != nullptr && env[0] != '\0') {
    return env;
  }
  return std::filesystem::path(PF_KIT_PROGRAM_DIR) / ("test-sim" PF_KIT_PROGRAM_SUFFIX);
}

FakeProcess::~FakeProcess() { (void)stop(); }

FakeProcess& FakeProcess::operator=(FakeProcess&& other) noexcept {
  if (this != &other) {
    (void)stop();
    child_ = std::move(other.child_);
    image_name_ = std::move(other.image_name_);
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

platform::Result<FakeProcess> FakeProcess::start(std::string_view image_name) {
  if (image_name.empty() || image_name == "." || image_name == ".." ||
      image_name.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(platform::Error{platform::ErrorKind::invalid_argument,
                                           "invalid image name \"" + std::string(image_name) + "\"",
                                           0});
  }
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec) / unique_name("pf-fake-process");
  // A folder of this name is a killed run's (Wine hands out the same small pids again): only the
  // live process of the same pid could own it, and that is this one.
  if (!ec) std::filesystem::remove_all(folder, ec);
  if (ec || !std::filesystem::create_directories(folder, ec)) {
    return std::unexpected(platform::Error{
        platform::ErrorKind::io, "cannot create a folder for the fake process: " + ec.message(),
        ec.value()});
  }
  const auto link = folder / std::string(image_name);
#ifdef _WIN32
  std::filesystem::copy_file(test_sim_program(), link, ec);
#else
  // Through a symlink of the game's name, exec gives the process that name as argv[0] and comm.
  std::filesystem::create_symlink(test_sim_program(), link, ec);
#endif
  if (ec) {
    // The clean-up's own outcome must not replace the failure being reported.
    const std::error_code failed = ec;
    std::filesystem::remove_all(folder, ec);
    return std::unexpected(platform::Error{platform::ErrorKind::io,
                                           "cannot link the fake process: " + failed.message(),
                                           failed.value()});
  }
  platform::SpawnOptions options;
  options.program = link;
  options.args = {"idle"};
  options.end_with_parent = true;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) {
    std::filesystem::remove_all(folder, ec);
    return std::unexpected(child.error());
  }
  FakeProcess fake;
  fake.child_ = std::move(*child);
  fake.image_name_ = std::string(image_name);
  fake.folder_ = folder;
  return fake;
}

platform::Result<void> FakeProcess::stop() {
  platform::Result<void> result;
  if (child_.pid() != 0 && child_.running()) {
    auto status = child_.stop();
    if (!status) result = std::unexpected(status.error());
  }
  child_ = platform::ChildProcess();
  if (!folder_.empty()) {
    // A program's file may stay in use for a moment after it ended (Windows), so removal is
    // retried briefly.
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::remove_all(folder_, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    folder_.clear();
  }
  return result;
}

}  // namespace test_kit
