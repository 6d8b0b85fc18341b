/*
 * Takes each snapshot through a filter that keeps processes carrying the sandbox's marker in their
 * environment.
 */
#include <test_kit/process_filter.hpp>

#include "plugin_harness.hpp"

namespace activity_store::testing {

platform::Result<std::vector<platform::ProcessEntry>> SandboxLister::snapshot() const {
  return test_kit::MarkedProcessLister(std::string(kSandboxMarkVariable), marker_).snapshot();
}

}  // namespace activity_store::testing
