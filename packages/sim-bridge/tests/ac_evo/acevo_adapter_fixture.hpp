// The fixture shared by the adapter tests of this folder and its posix/ ones.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/shared_memory.hpp"
#include "sim_bridge/adapters/ac_evo/acevo_adapter.hpp"
#include "support/log.hpp"
#include "test_kit/ac_evo/acevo_game.hpp"
#include "test_kit/await.hpp"
#include "test_kit/shared_memory_publisher.hpp"
#include "test_kit/wait.hpp"

namespace {

using namespace sim_bridge;
using test_kit::acevo::AcEvoGame;
using test_kit::acevo::AcEvoScript;

using test_kit::await;

// Waits on the game, sometimes in another process: generous for sanitizer builds.
bool eventually(const std::function<bool()>& condition) { return test_kit::eventually(condition); }

// A process list the test decides.
class ScriptedLister final : public platform::ProcessLister {
 public:
  // The first two modes give a list with or without the game, and failing gives an error, which
  // the adapter must not take for the game being gone.
  enum class Mode { running, gone, failing };
  // Atomic because a test switches it while the adapter may be reading the list.
  std::atomic<Mode> mode{Mode::running};
  mutable std::atomic<int> reads{0};

  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
    // Counted before the outcome is chosen, so failed reads count too and tests can wait for them.
    ++reads;
    switch (mode.load()) {
      case Mode::running:
        // The game's name is quoted and has an upper-case extension, so a plain comparison with
        // AssettoCorsaEVO.exe would miss it.
        return std::vector<platform::ProcessEntry>{{1, "explorer.exe"},
                                                   {2, "\"AssettoCorsaEVO.EXE\""}};
      case Mode::gone:
        return std::vector<platform::ProcessEntry>{{1, "explorer.exe"}};
      case Mode::failing:
        break;
    }
    return std::unexpected(platform::Error{platform::ErrorKind::io, "cannot list", 0});
  }
};

class AcEvoAdapterTest : public ::testing::Test {
 protected:
  AcEvoAdapterTest() {
    // The game and the adapter get the same prefix, so they meet on the same pages, and it is
    // unique, so tests do not share pages.
    const std::string prefix = test_kit::unique_name("pf") + "_";
    script_.names = test_kit::acevo::AcEvoNames::with_prefix(prefix);
    options_.names = AcEvoPageNames::with_prefix(prefix);
    options_.pass_interval = std::chrono::milliseconds(2);
    options_.idle_before_check = std::chrono::milliseconds(150);
    options_.check_interval = std::chrono::milliseconds(50);
    // The constructor body runs after all member initializers, so lister_ is already set although
    // it is declared after options_.
    options_.process_lister = lister_;
  }

  // Creates the pages from script_ as it stands, so a test sets its laps and rate first. Packets
  // advance only after game_->start().
  void start_game() {
    auto game = AcEvoGame::create(script_);
    ASSERT_TRUE(game) << game.error().text;
    game_ = std::move(*game);
  }

  std::unique_ptr<SimAdapter> make() { return make_ac_evo_adapter(options_); }

  AcEvoScript script_;
  AcEvoAdapterOptions options_;
  std::shared_ptr<ScriptedLister> lister_ = std::make_shared<ScriptedLister>();
  std::unique_ptr<AcEvoGame> game_;
};

}  // namespace
