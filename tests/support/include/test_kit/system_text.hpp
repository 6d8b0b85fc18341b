// What the system says for a common failure, for tests that check a message passed on from it.
#pragma once

#include <string>

namespace test_kit {

// The text a missing file's error code renders as: POSIX's "No such file or directory", Windows'
// own message for a file that is not found (its words differ between Windows and Wine).
std::string missing_file_text();

}  // namespace test_kit
