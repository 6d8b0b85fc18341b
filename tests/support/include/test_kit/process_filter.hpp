// The system's process list seen through a filter, so that the fake games other tests run at the
// same time (under the same image names) cannot change what one test sees.
#pragma once

#include <cstdint>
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

}  // namespace test_kit
