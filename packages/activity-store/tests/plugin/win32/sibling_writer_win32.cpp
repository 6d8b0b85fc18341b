// Windows locks a database file per open handle, whichever process holds it: a connection of
// the sibling's own is what the application meets there (and no sqlite3 tool comes with it).
#include <sqlite3.h>

#include <string>

#include "sibling_writer.hpp"

namespace activity_store::testing {

struct SiblingWriter::State {
  sqlite3* db = nullptr;
  bool holding = false;

  void finish(const char* last) {
    if (db == nullptr) return;
    (void)sqlite3_exec(db, last, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    db = nullptr;
  }
};

SiblingWriter::SiblingWriter(const std::filesystem::path& db) : state_(std::make_unique<State>()) {
  const std::u8string path = db.u8string();
  if (sqlite3_open_v2(reinterpret_cast<const char*>(path.c_str()), &state_->db,
                      SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(state_->db);
    state_->db = nullptr;
    return;
  }
  state_->holding =
      sqlite3_exec(state_->db, "BEGIN IMMEDIATE; UPDATE sessions SET ended_at = ended_at;", nullptr,
                   nullptr, nullptr) == SQLITE_OK;
}

SiblingWriter::~SiblingWriter() { state_->finish("ROLLBACK;"); }
void SiblingWriter::commit() { state_->finish("COMMIT;"); }
bool SiblingWriter::holding() const { return state_->holding; }

}  // namespace activity_store::testing
