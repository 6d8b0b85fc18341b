/*
 * Gives the database tests a second party on the same SQLite file. One function feeds a script to
 * the sqlite3 program and returns what it prints, while the lock holder keeps an exclusive
 * transaction open in a forked process. Two pipes order that process: the constructor waits for
 * one byte saying whether the lock was taken, and the destructor sends one byte that lets the
 * child exit, then reaps it.
 */
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "db_test_support.hpp"

namespace activity_store::testing {

std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  const std::filesystem::path script = db.string() + ".cli.sql";
  {
    std::ofstream out(script);
    out << sql << "\n";
  }
  // The SQL arrives by redirection from the script file, so quotes inside it never meet the shell.
  const std::string command = "sqlite3 -batch '" + db.string() + "' < '" + script.string() + "'";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run sqlite3";
    return {};
  }
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    output.append(buffer.data(), n);
  }
  int status = ::pclose(pipe);
  std::filesystem::remove(script);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sqlite3 failed on: " << sql;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

struct LockHolder::Other {
  int to_child[2] = {-1, -1};
  int to_parent[2] = {-1, -1};
  pid_t pid = -1;
};

LockHolder::LockHolder(const std::filesystem::path& db) : other_(std::make_unique<Other>()) {
  Other& o = *other_;
  if (::pipe(o.to_child) != 0 || ::pipe(o.to_parent) != 0) return;
  o.pid = ::fork();
  // The child leaves through _exit, so no exit handlers or stdio buffers copied from the parent
  // run twice; its end also drops the lock.
  if (o.pid == 0) {
    sqlite3* other = nullptr;
    bool ok = sqlite3_open(db.c_str(), &other) == SQLITE_OK &&
              sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    char c = ok ? 'y' : 'n';
    (void)!::write(o.to_parent[1], &c, 1);
    (void)!::read(o.to_child[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  holding_ = o.pid > 0 && ::read(o.to_parent[0], &c, 1) == 1 && c == 'y';
}

LockHolder::~LockHolder() {
  Other& o = *other_;
  if (o.pid > 0) {
    char go = 'g';
    (void)!::write(o.to_child[1], &go, 1);
    ::waitpid(o.pid, nullptr, 0);
  }
  for (int fd : {o.to_child[0], o.to_child[1], o.to_parent[0], o.to_parent[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace activity_store::testing
