#include "test_kit/stop_signals.hpp"

#include <memory>

#include "platform/quit_requests.hpp"

namespace test_kit {

void stop_on_termination_signals(std::atomic<bool>& flag) {
  // Lives until the program ends: a game program is asked to quit at any point of its run.
  static std::unique_ptr<platform::QuitWatcher> watcher;
  watcher.reset();
  watcher =
      std::make_unique<platform::QuitWatcher>([&flag](std::string_view) { flag.store(true); });
}

}  // namespace test_kit
