// Windows has no sqlite3 tool: a connection of its own, opened and closed for each call, reads and
// writes the file instead and prints rows as the tool does ("a|b", NULL as nothing, reals in its
// "%!.15g" form). The other lock holder is a thread with its own connection.
#include <sqlite3.h>

#include <future>
#include <thread>

#include "db_test_support.hpp"

namespace activity_store::testing {

std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  const auto u8 = db.u8string();
  sqlite3* c = nullptr;
  if (sqlite3_open(std::string(u8.begin(), u8.end()).c_str(), &c) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db.string() << ": " << sqlite3_errmsg(c);
    sqlite3_close(c);
    return {};
  }
  sqlite3_busy_timeout(c, 5000);
  std::string output;
  const char* next = sql.c_str();
  while (*next != '\0') {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(c, next, -1, &stmt, &next) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite3 failed on: " << sql << ": " << sqlite3_errmsg(c);
      break;
    }
    if (stmt == nullptr) continue;  // white space or a comment
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) output += '|';
        if (sqlite3_column_type(stmt, i) == SQLITE_FLOAT) {
          char* text = sqlite3_mprintf("%!.15g", sqlite3_column_double(stmt, i));
          output += text;
          sqlite3_free(text);
        } else if (const auto* text = sqlite3_column_text(stmt, i)) {
          output.append(reinterpret_cast<const char*>(text),
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
      }
      output += '\n';
    }
    if (rc != SQLITE_DONE)
      ADD_FAILURE() << "sqlite3 failed on: " << sql << ": " << sqlite3_errmsg(c);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) break;
  }
  sqlite3_close(c);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

struct LockHolder::Other {
  std::promise<void> release;
  std::thread thread;
};

LockHolder::LockHolder(const std::filesystem::path& db) : other_(std::make_unique<Other>()) {
  std::promise<bool> held;
  auto holding = held.get_future();
  auto released = other_->release.get_future();
  const auto u8 = db.u8string();
  other_->thread = std::thread([name = std::string(u8.begin(), u8.end()), held = std::move(held),
                                released = std::move(released)]() mutable {
    sqlite3* other = nullptr;
    const bool ok = sqlite3_open(name.c_str(), &other) == SQLITE_OK &&
                    sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    held.set_value(ok);
    released.wait();
    sqlite3_close(other);
  });
  holding_ = holding.get();
}

LockHolder::~LockHolder() {
  other_->release.set_value();
  other_->thread.join();
}

}  // namespace activity_store::testing
