// The sibling is the sqlite3 tool in a process of its own, fed through its standard input.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "sibling_writer.hpp"

// POSIX leaves the declaration of this variable to the program.
extern "C" char** environ;

namespace activity_store::testing {

struct SiblingWriter::State {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  bool holding = false;

  void send(std::string_view text) { (void)!::write(to, text.data(), text.size()); }
  // Closing its input ends the tool, and waitpid returns once it has exited, so its lock is gone
  // by then. The pid is cleared, which makes the destructor's rollback do nothing after a commit.
  void finish(std::string_view last) {
    if (pid <= 0) return;
    send(last);
    ::close(to);
    ::close(from);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

SiblingWriter::SiblingWriter(const std::filesystem::path& db) : state_(std::make_unique<State>()) {
  State& s = *state_;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Without this the child would hold the writing end of its own input and never see it end.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = db.string();
  char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"), path.data(), nullptr};
  if (posix_spawnp(&s.pid, "sqlite3", &actions, nullptr, argv, environ) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  s.to = in[1];
  s.from = out[0];
  // BEGIN IMMEDIATE takes the write lock at once, and the update writes without changing a value.
  // "held" is printed after both, so reading it means that the tool has got that far.
  s.send("BEGIN IMMEDIATE;\nUPDATE sessions SET ended_at = ended_at;\n.print held\n");
  std::string seen;
  char c = 0;
  while (seen.find("held") == std::string::npos && ::read(s.from, &c, 1) == 1) seen += c;
  s.holding = seen.find("held") != std::string::npos;
}

SiblingWriter::~SiblingWriter() { state_->finish("ROLLBACK;\n"); }
void SiblingWriter::commit() { state_->finish("COMMIT;\n"); }
bool SiblingWriter::holding() const { return state_->holding; }

}  // namespace activity_store::testing
