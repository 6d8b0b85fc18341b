#include "pitgrab_test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace pitgrab_test {

TempFolder::TempFolder() {
  std::filesystem::create_directories(shm());
  setenv("PACEFOLD_SHM_DIR", shm().c_str(), 1);
}

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
  char out_name[] = "/tmp/pitgrab-out-XXXXXX";
  char err_name[] = "/tmp/pitgrab-err-XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProgramRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(out_fd);
  close(err_fd);
  run.out = read_file(out_name);
  run.err = read_file(err_name);
  unlink(out_name);
  unlink(err_name);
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
