#include "pitgrab_test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <platform/process.hpp>

namespace pitgrab_test {

TempFolder::TempFolder() {
  std::filesystem::create_directories(shm());
#ifndef _WIN32
  // Windows keeps named objects in the session's namespace, not in a folder.
  ::setenv("PACEFOLD_SHM_DIR", shm().c_str(), 1);
#endif
}

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  static int runs = 0;
  const auto err_file =
      std::filesystem::temp_directory_path() /
      ("pitgrab-err-" + std::to_string(platform::current_pid()) + "-" + std::to_string(++runs));
  platform::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = args;
  spawn.output_file = err_file;  // standard error; standard output is captured
  ProgramRun run;
  auto done = platform::run_and_capture(spawn, timeout);
  if (done) {
    run.exit_code = done->exit_status;
    run.out = std::move(done->output);
  }
  run.err = read_file(err_file);
  if (!done && run.err.empty()) run.err = done.error().text;
  std::error_code ec;
  std::filesystem::remove(err_file, ec);
  return run;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file()) found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

SharedText::SharedText() : stream_(&buf_) {}

std::string SharedText::text() const {
  std::lock_guard l(buf_.m);
  return buf_.text;
}

bool SharedText::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return text().find(needle) != std::string::npos;
}

SharedText::Buf::int_type SharedText::Buf::overflow(int_type c) {
  if (c != traits_type::eof()) {
    std::lock_guard l(m);
    text.push_back(static_cast<char>(c));
  }
  return c;
}

std::streamsize SharedText::Buf::xsputn(const char* s, std::streamsize n) {
  std::lock_guard l(m);
  text.append(s, static_cast<std::size_t>(n));
  return n;
}

}  // namespace pitgrab_test
