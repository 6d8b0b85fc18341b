// fake-ledgerd: the test stand-in for the maker's daemon (see test_kit/fake_daemon/fake_ledgerd.hpp
// for its environment and script). Runs until killed.
#include <iostream>

#include "test_kit/fake_daemon/fake_ledgerd.hpp"

int main() {
  auto config = test_kit::fake_ledgerd_config_from_environment();
  if (!config) {
    std::cerr << "fake-ledgerd: " << config.error().text << std::endl;
    return 2;
  }
  return test_kit::run_fake_ledgerd(*config);
}
