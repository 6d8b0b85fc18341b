// Shared pieces of the database tests: a private temporary folder per test, the sqlite3
// command-line tool as an independent reader and writer (on Windows a connection of its own),
// another holder of the write lock, and small record builders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "activity_store/db/database.hpp"
#include "test_kit/temp_dir.hpp"

namespace activity_store::testing {

// A fresh folder under the system temp folder, unique per process and test, removed afterwards.
struct TempDir : test_kit::TempDir {
  TempDir() : test_kit::TempDir("pf_db") {}
};

// Runs the sqlite3 tool on the file with the given SQL as its input; returns what it printed on
// standard output (rows as "a|b", one per line, final newline removed). Fails the test on a
// non-zero exit.
std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql);

// Another holder of the file's write lock (BEGIN EXCLUSIVE) until destroyed: a forked process,
// on Windows a thread with a connection of its own (Windows file locks belong to a handle).
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& db);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool holding() const { return holding_; }

 private:
  struct Other;
  std::unique_ptr<Other> other_;
  bool holding_ = false;
};

// A database in a temp folder, opened for the source Hangar, with its telemetry root beside it.
class DbTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_.path() / "activities.db"; }
  std::filesystem::path telemetry_root() const { return dir_.path() / "telemetry"; }
  DbOpenOptions options() const;
  Database open(ActivitySource source = ActivitySource::Hangar) const;
  std::string cli(const std::string& sql) const { return sqlite_cli(db_path(), sql); }

  TempDir dir_;
};

RaceSession make_session(std::string id, ActivitySource source = ActivitySource::Hangar);
LapTime make_lap(std::string session_id, std::int32_t number, std::optional<double> time = {});
RaceActivityRecord make_activity(std::string id, std::string session_id,
                                 std::string category = "incident", double session_time = 1.0);
TelemetryFileRecord make_file_row(std::string session_id, std::optional<std::int32_t> lap);

}  // namespace activity_store::testing
