// The fixture shared by the adapter tests of this folder and its posix/ ones.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_adapter.hpp"
#include "sim_bridge/adapters/assetto_corsa/ac_pages.hpp"
#include "support/log.hpp"
#include "test_kit/assetto_corsa/ac_content.hpp"
#include "test_kit/assetto_corsa/ac_game.hpp"
#include "test_kit/runtime.hpp"
#include "test_kit/temp_dir.hpp"
#include "test_kit/wait.hpp"

namespace {

using namespace sim_bridge;
using namespace std::chrono_literals;
namespace kit = test_kit::ac;

// Holds a fake Steam library, a game and an adapter that share one prefix. A test changes options_
// first, then calls start_game() and make_adapter(), then connect(), because make_adapter() hands
// over the options as they are at that moment.
class AcAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = test_kit::unique_name("pfAc") + "_";
    content_ = kit::make_fake_steam_library(tmp_.path(), spec_);
    options_.names = ac::AcPageNames::with_prefix(prefix_);
    // Short retries let an adapter look many times within the 30 to 60 ms deadlines some tests
    // set.
    options_.timing.open_retry = 2ms;
    options_.timing.status_retry = 2ms;
    ac::AcDiscovery d;
    d.steam_root = content_.steam_root;
    // Keeps a Steam installation on the test machine out of the result.
    d.use_registry = false;
    options_.discovery = d;
    options_.setups_profile = content_.profile;
  }

  kit::AcScript script() const {
    kit::AcScript s;
    s.names = kit::AcNames::with_prefix(prefix_);
    s.track_configuration = spec_.layout;
    s.lap_seconds = {20.0};
    return s;
  }
  // With run false nothing writes the pages until the test calls step() itself. A failed ASSERT
  // here leaves only this helper, not the calling test.
  void start_game(kit::AcScript s, bool run = true) {
    auto game = kit::AcGame::create(std::move(s));
    ASSERT_TRUE(game) << game.error().text;
    game_ = std::move(*game);
    if (run) game_->start();
  }
  void make_adapter() { adapter_ = make_ac_adapter(options_); }
  BridgeResult<void> connect() { return rt_.await(adapter_->connect()); }
  // A good answer is not enough: the frame counts only once it has a timestamp above 0.
  bool has_snapshot() {
    auto f = rt_.await(adapter_->get_telemetry());
    return f && f->timestampMs > 0;
  }
  // How many views of the game's physics page this process holds (the game's own is one).
  int physics_views() const {
    int views = 0;
    auto path = platform::shared_memory_path(kit::AcNames::with_prefix(prefix_).physics);
    // Linux lists each mapping of the process on its own line with the file's path, so matching
    // lines are views of the page.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find(*path) != std::string::npos) ++views;
    }
    return views;
  }

  // Members are destroyed in reverse order: the adapter goes first, then the runtime and the game,
  // and the folder with the content last.
  test_kit::TempDir tmp_{"pf-ac-adapter"};
  kit::AcContentSpec spec_{.layout = "club"};
  kit::FakeSteamLibrary content_;
  std::string prefix_;
  AcAdapterOptions options_;
  std::unique_ptr<kit::AcGame> game_;
  test_kit::Runtime rt_;
  std::unique_ptr<SimAdapter> adapter_;
};

}  // namespace
