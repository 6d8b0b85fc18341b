// Process listers for tests: a fixed list of names, or one that cannot list.
#pragma once

#include <optional>
#include <platform/process_list.hpp>
#include <string>
#include <vector>

namespace sim_bridge::testing {

// Entries keep the order of the given names. Numbering restarts at 100 in each snapshot, so two
// names get pids 100 and 101 every time and repeated listings agree.
class NamesLister final : public platform::ProcessLister {
 public:
  explicit NamesLister(std::vector<std::string> names) : names_(std::move(names)) {}
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
    std::vector<platform::ProcessEntry> entries;
    std::uint32_t pid = 100;
    for (const auto& name : names_) entries.push_back({pid++, name});
    return entries;
  }

 private:
  std::vector<std::string> names_;
};

// Fails on each call, which lets a test tell a listing error from an empty process list.
class BrokenLister final : public platform::ProcessLister {
 public:
  platform::Result<std::vector<platform::ProcessEntry>> snapshot() const override {
    return std::unexpected(platform::Error{platform::ErrorKind::io, "tasklist failed to start", 2});
  }
};

}  // namespace sim_bridge::testing
