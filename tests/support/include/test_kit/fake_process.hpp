#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace test_kit {

// A tiny idle process that the real process list shows under a game's image name (e.g.
// "LMU.exe"): the kit program is run under that name from a private temp folder (POSIX: through a
// symlink, so both argv[0] and the kernel's comm carry it; Windows, which lists a process under its
// file's name: as a copy). Stopped and reaped on destruction; it also ends by itself when its
// parent dies.
class FakeProcess {
 public:
  FakeProcess() = default;
  FakeProcess(FakeProcess&&) noexcept = default;
  FakeProcess& operator=(FakeProcess&& other) noexcept;
  ~FakeProcess();

  // `image_name` must be one plain file-name component.
  static platform::Result<FakeProcess> start(std::string_view image_name);

  std::uint32_t pid() const { return child_.pid(); }
  const std::string& image_name() const { return image_name_; }
  platform::Result<void> stop();

 private:
  platform::ChildProcess child_;
  std::string image_name_;
  std::filesystem::path folder_;
};

// The kit's command-line program ($PACEFOLD_TEST_SIM, else where the build put it).
std::filesystem::path test_sim_program();

}  // namespace test_kit
