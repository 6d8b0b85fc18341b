// Writing files with the system's own error codes: folders made with their parents, and a file
// created or truncated for writing. Failures carry the code the system gave (errno on POSIX,
// GetLastError on Windows) in `os_code`, for callers that show it in the system's own form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace platform {

// The system's message for one of its error codes (strerror on POSIX, FormatMessage on
// Windows), without a trailing line break.
std::string os_error_text(int os_code);

// Creates `folder` and every missing parent; an existing folder is fine. When a step fails, the
// error is the one of the deepest folder that could not be made.
Result<void> create_folders(const std::filesystem::path& folder);

// A file open for writing, unbuffered: every `write` goes to the system. Closed on destruction.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Creates the file, or truncates it when it exists.
  static Result<OutputFile> create(const std::filesystem::path& path);
  // Writes all of `bytes` or fails.
  Result<void> write(std::span<const char> bytes);
  // Closes the file; a failure of the system's close (data that could not be stored) is
  // reported.
  Result<void> close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace platform
