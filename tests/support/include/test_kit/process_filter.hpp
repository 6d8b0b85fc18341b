// The system's process list seen through a filter, so that the fake games other tests run at the
// same time (under the same image names) cannot change what one test sees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process_list.hpp"

namespace test_kit {

// The real process list narrowed to one process; a failure to list is passed on.
class OnlyProcessLister final : public platform::ProcessLister {
 public:
  explicit OnlyProcessLister(std::uint32_t pid) : pid_(pid) {}
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override;

 private:
  std::uint32_t pid_;
};

// The real process list narrowed to the processes whose environment holds `variable`=`value`:
// with a value unique to the test set in its own environment, the ones it started and their
// children, whatever their pids and names. (Windows: this process's descendants, while its own
// environment holds the mark.) A failure to list is passed on.
class MarkedProcessLister : public platform::ProcessLister {
 public:
  MarkedProcessLister(std::string variable, std::string value)
      : entry_(std::move(variable) + "=" + std::move(value)) {}
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override;

 private:
  std::string entry_;  // "variable=value", as it stands in a process's environment
};

}  // namespace test_kit
