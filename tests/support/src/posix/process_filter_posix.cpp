// The marked processes by their environments, as /proc shows them: whoever started them, and
// whether or not their parents are still alive.
#include <fstream>
#include <iterator>
#include <string_view>

#include "test_kit/process_filter.hpp"

namespace test_kit {

namespace {

bool environment_holds(std::uint32_t pid, std::string_view wanted) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start) == wanted) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

platform::Result<std::vector<platform::ProcessEntry>> MarkedProcessLister::snapshot() const {
  auto all = platform::list_processes();
  if (!all) return all;
  std::vector<platform::ProcessEntry> mine;
  for (auto& entry : *all) {
    if (environment_holds(entry.pid, entry_)) mine.push_back(std::move(entry));
  }
  return mine;
}

}  // namespace test_kit
