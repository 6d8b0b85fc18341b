// Windows shows no other process's environment without reading its memory; the processes that
// inherited the mark are the ones this process started and theirs, which the parent ids tell.
#include <set>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "test_kit/process_filter.hpp"

namespace test_kit {

platform::Result<std::vector<platform::ProcessEntry>> MarkedProcessLister::snapshot() const {
  auto all = platform::list_processes();
  if (!all) return all;
  std::vector<platform::ProcessEntry> mine;
  const auto equals = entry_.find('=');
  const auto own = platform::environment_variable(entry_.substr(0, equals));
  if (!own || *own != std::string_view(entry_).substr(equals + 1)) return mine;
  // Parents come before their children only by chance: grow the family until it stops growing.
  std::set<std::uint32_t> family{platform::current_pid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : *all) {
      if (entry.pid != 0 && entry.pid != entry.parent_pid && family.contains(entry.parent_pid) &&
          family.insert(entry.pid).second) {
        grew = true;
      }
    }
  }
  for (auto& entry : *all) {
    if (entry.pid != platform::current_pid() && family.contains(entry.pid)) {
      mine.push_back(std::move(entry));
    }
  }
  return mine;
}

}  // namespace test_kit
