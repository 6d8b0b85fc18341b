/*
 * Sets modification times through the standard library, which throws on failure.
 */
#include "plugin_harness.hpp"

namespace activity_store::testing {

void set_modified(const fs::path& path, fs::file_time_type time) {
  fs::last_write_time(path, time);
}

}  // namespace activity_store::testing
