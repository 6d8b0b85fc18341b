// The object files a kit game published, as they stood once it was ready. A game that was killed
// leaves them behind; `remove_unchanged` takes away those whose names still stand for the same
// files, so that a later game under the same names keeps its own. (Windows objects go with their
// last handle: nothing to do there.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_kit {

class PublishedFiles {
 public:
  // Paths of mappings (`shared_memory_path`) and event word files; a missing one is skipped.
  void record(const std::vector<std::string>& paths);
  void remove_unchanged();

 private:
  struct File {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  std::vector<File> files_;
};

}  // namespace test_kit
