// The fixture of the detection tests that run a real game process and publish real mappings.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <platform/process.hpp>
#include <string>

namespace sim_bridge::testing {

// A real process under the game's image name and the game's real mapping in a shared-memory
// folder private to this test process.
class RealGameDetection : public ::testing::Test {
 protected:
  // Windows keeps named objects in the session's namespace, which no folder stands for; the
  // test programs there run one at a time.
#ifndef _WIN32
  void SetUp() override {
    folder_ = std::filesystem::path("/dev/shm") /
              ("pf_bridge_detect_" + std::to_string(platform::current_pid()));
    std::filesystem::create_directories(folder_);
    ::setenv("PACEFOLD_SHM_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PACEFOLD_SHM_DIR");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::filesystem::path folder_;
#endif
};

}  // namespace sim_bridge::testing
