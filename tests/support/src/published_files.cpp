/*
 * Remembers files by path, device and inode, so that cleanup unlinks a path only while it still
 * names the same file.
 */
#include "test_kit/published_files.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace test_kit {

void PublishedFiles::record(const std::vector<std::string>& paths) {
#ifndef _WIN32
  for (const std::string& path : paths) {
    struct stat st {};
    // A path that does not exist is skipped and so never removed later.
    if (::lstat(path.c_str(), &st) != 0) continue;
    files_.push_back(
        File{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  }
#else
  (void)paths;
#endif
}

void PublishedFiles::remove_unchanged() {
#ifndef _WIN32
  for (const File& f : files_) {
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0) continue;
    if (static_cast<std::uint64_t>(st.st_dev) == f.device &&
        static_cast<std::uint64_t>(st.st_ino) == f.inode) {
      ::unlink(f.path.c_str());
    }
  }
#endif
  // Makes a second call do nothing.
  files_.clear();
}

}  // namespace test_kit
