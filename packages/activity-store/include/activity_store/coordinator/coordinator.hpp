// Elects one detector among the maker's processes that share activities.db, through the row
// 'detector' of the coordinator table: the holder's instance id and its last claim or heartbeat
// in Unix seconds. A row older than 15 s is stale and may be taken over.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "activity_store/db/database.hpp"
#include "support/time.hpp"

namespace activity_store {

// A holder whose heartbeat is older than this many seconds may be replaced.
inline constexpr std::int64_t kDetectorStaleSeconds = 15;

class Coordinator {
 public:
  // Shares the database's connection. The clock gives "now" for claims, heartbeats and the
  // staleness rule; it must outlive the coordinator.
  Coordinator(std::string instance_id, const Database& database, AppKind kind,
              const support::time::SystemClock& clock = support::time::real_system_clock());
  // Releases the role; a failure is only logged. It runs at a normal exit too: the siblings'
  // election claims a missing row at its next try instead of waiting for it to go stale
  // (doc/database_format.md).
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // True when this process holds the role afterwards, false when another live holder keeps it.
  // A live holder is read without the write lock; a claim reads again and writes in one write
  // transaction, so two processes never both win.
  DbResult<bool> try_become_detector();
  // Renews the row while the flag is set; a row that no longer names this process clears it.
  DbResult<void> detector_heartbeat();
  // Deletes this process's row (when the flag is set) and clears the flag.
  DbResult<void> release_detector();

  // Lock-free: whether this process believes it holds the role.
  bool is_detector() const { return detector_->load(std::memory_order_acquire); }
  // The flag itself, for tasks that outlive a borrow of the coordinator.
  std::shared_ptr<std::atomic<bool>> detector_flag() const { return detector_; }

  const std::string& instance_id() const { return instance_id_; }
  AppKind app_kind() const { return app_kind_; }

 private:
  // The caller holds the connection lock (and the election's transaction).
  DbResult<void> claim_detector(sql::Connection& connection, std::int64_t now);
  std::int64_t now_seconds() const;

  std::string instance_id_;
  SharedConnection connection_;
  std::shared_ptr<std::atomic<bool>> detector_;
  AppKind app_kind_;
  const support::time::SystemClock* clock_;
};

// Whether a database error is another process's lock (busy or locked): worth retrying later.
bool is_busy(const StoreError& error);

// "hangar_<pid>_<unix millis>": the application kind's lower-case name, the process id and the
// current time, so that it differs between processes.
std::string make_instance_id(
    AppKind kind, const support::time::SystemClock& clock = support::time::real_system_clock());

}  // namespace activity_store
