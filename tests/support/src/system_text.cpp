/*
 * Supplies the text for a missing file, asked of the system on Windows and fixed elsewhere.
 */
#include "test_kit/system_text.hpp"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace test_kit {

std::string missing_file_text() {
#ifdef _WIN32
  return std::system_category().message(ERROR_FILE_NOT_FOUND);
#else
  return "No such file or directory";
#endif
}

}  // namespace test_kit
