/*
 * Narrows the system's process list to one pid, giving an empty list, not an error, when that
 * process is absent.
 */
#include "test_kit/process_filter.hpp"

namespace test_kit {

platform::Result<std::vector<platform::ProcessEntry>> OnlyProcessLister::snapshot() const {
  auto all = platform::system_process_lister().snapshot();
  if (!all) return all;
  std::vector<platform::ProcessEntry> mine;
  for (auto& entry : *all) {
    if (entry.pid == pid_) mine.push_back(std::move(entry));
  }
  return mine;
}

}  // namespace test_kit
