/*
 * Lets the processes that share one database agree on a single holder of the detector role,
 * through one row of the coordinator table that carries the holder's instance id and the time of
 * its last heartbeat. A claim succeeds when that row is missing or stale; the heartbeat then keeps
 * it fresh and the release deletes it. The atomic flag is this process's own view of the role:
 * heartbeat and release return at once while it is false, so they have an effect only after a
 * successful claim. Work on the row runs under the connection lock.
 */
#include "activity_store/coordinator/coordinator.hpp"

#include <platform/process.hpp>
#include <string>

#include "support/log.hpp"

namespace activity_store {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return support::log::get("activity_store::coordinator");
}

StoreError database_error(const sql::SqlError& e) {
  return StoreError::database(e.message, e.code);
}

// value is the holder's instance id; updated_at is the Unix time in seconds of its claim or latest
// heartbeat, the same unit as now_seconds().
struct HolderRow {
  std::string value;
  std::int64_t updated_at = 0;
};

// Empty when there is no row.
sql::SqlResult<std::optional<HolderRow>> read_holder(sql::Connection& connection) {
  auto stmt =
      connection.prepare("SELECT value, updated_at FROM coordinator WHERE key = 'detector'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<HolderRow>{};
  auto value = stmt->text(0);
  if (!value) return std::unexpected(std::move(value.error()));
  auto updated_at = stmt->int64(1);
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return std::optional<HolderRow>(HolderRow{std::move(*value), *updated_at});
}

}  // namespace

// Only the address of the clock is kept, so the clock must outlive the coordinator. The role flag
// starts false: constructing claims nothing.
Coordinator::Coordinator(std::string instance_id, const Database& database, AppKind kind,
                         const support::time::SystemClock& clock)
    : instance_id_(std::move(instance_id)),
      connection_(database.connection()),
      detector_(std::make_shared<std::atomic<bool>>(false)),
      app_kind_(kind),
      clock_(&clock) {}

// A destructor cannot report the error, so it is logged. The row then stays behind and keeps
// others out until its heartbeat is older than kDetectorStaleSeconds.
Coordinator::~Coordinator() {
  auto released = release_detector();
  if (!released) {
    logger()->warn("Failed to release detector role on drop: {}", released.error().text());
  }
}

std::int64_t Coordinator::now_seconds() const { return support::time::unix_seconds(clock_->now()); }

// Replaces the row whoever holds it, so the caller must already have judged the holder under the
// write lock. It takes the connection as an argument because the caller holds the connection
// guard.
DbResult<void> Coordinator::claim_detector(sql::Connection& connection, std::int64_t now) {
  auto stmt = connection.prepare(
      "INSERT OR REPLACE INTO coordinator (key, value, updated_at) VALUES ('detector', ?1, ?2)");
  if (!stmt) return std::unexpected(database_error(stmt.error()));
  if (auto b = stmt->bind_all(instance_id_, now); !b) {
    return std::unexpected(database_error(b.error()));
  }
  if (auto r = stmt->run(); !r) return std::unexpected(database_error(r.error()));
  return {};
}

namespace {

enum class Verdict { Claim, Mine, Live };

// What the holder row means for this instance; the claim logs are left to the caller.
Verdict judge(const std::optional<HolderRow>& holder, const std::string& instance_id,
              std::int64_t now) {
  if (!holder) return Verdict::Claim;
  if (holder->value == instance_id) return Verdict::Mine;
  // The limit itself still counts as live: a row stamped 1000 can be claimed only once now exceeds
  // 1000 + kDetectorStaleSeconds. A stamp later than now gives a negative age and is live too.
  return now - holder->updated_at > kDetectorStaleSeconds ? Verdict::Claim : Verdict::Live;
}

}  // namespace

DbResult<bool> Coordinator::try_become_detector() {
  auto guard = connection_->lock();
  if (!guard) return std::unexpected(StoreError::poisoned(guard.error()));
  sql::Connection& connection = **guard;

  // A first read outside any write transaction: the write-ahead log lets it run beside another
  // process's write, so a live holder (this one or another) is seen without waiting for it.
  const std::int64_t now = now_seconds();
  // One value of now serves both judgements and the claim's stamp. If another process writes a
  // heartbeat while BEGIN IMMEDIATE waits, its stamp may be later than now, which judge() treats
  // as live.
  auto seen = read_holder(connection);
  if (!seen) return std::unexpected(database_error(seen.error()));
  switch (judge(*seen, instance_id_, now)) {
    // Finding our own row does not refresh it; only detector_heartbeat() moves updated_at forward.
    case Verdict::Mine:
      detector_->store(true, std::memory_order_release);
      return true;
    case Verdict::Live:
      logger()->debug("Detector '{}' is active (heartbeat {}s ago)", (*seen)->value,
                      now - (*seen)->updated_at);
      detector_->store(false, std::memory_order_release);
      return false;
    case Verdict::Claim:
      break;
  }

  // The claim reads again under the write lock, so no other process can claim between our read
  // and our claim.
  auto tx = sql::Transaction::begin(connection, "BEGIN IMMEDIATE");
  // A failure from here on leaves the flag as it was; is_busy() tells lock contention from other
  // database errors.
  if (!tx) return std::unexpected(database_error(tx.error()));
  auto holder = read_holder(connection);
  if (!holder) return std::unexpected(database_error(holder.error()));
  switch (judge(*holder, instance_id_, now)) {
    // Nothing has been written in the transaction yet, so these two outcomes return without a
    // commit.
    case Verdict::Mine:
      detector_->store(true, std::memory_order_release);
      return true;
    case Verdict::Live:
      logger()->debug("Detector '{}' is active (heartbeat {}s ago)", (*holder)->value,
                      now - (*holder)->updated_at);
      detector_->store(false, std::memory_order_release);
      return false;
    case Verdict::Claim:
      break;
  }
  if (!holder->has_value()) {
    logger()->info("No active detector, claiming role for {}", instance_id_);
  } else {
    logger()->info("Detector '{}' is stale (last heartbeat {}s ago), taking over", (*holder)->value,
                   now - (*holder)->updated_at);
  }

  if (auto claimed = claim_detector(connection, now); !claimed) {
    return std::unexpected(std::move(claimed.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(database_error(committed.error()));
  }
  // Set only after the commit has succeeded, so a failed claim never turns the flag on.
  detector_->store(true, std::memory_order_release);
  return true;
}

// SQLite keeps the primary code in the low byte of an extended one, so 261 (256 + 5) masks to 5. 5
// is SQLITE_BUSY and 6 is SQLITE_LOCKED.
bool is_busy(const StoreError& error) {
  const int primary = error.sqlite_code() & 0xff;
  return error.kind() == StoreError::Kind::Database && (primary == 5 || primary == 6);
}

DbResult<void> Coordinator::detector_heartbeat() {
  if (!detector_->load(std::memory_order_acquire)) return {};
  auto guard = connection_->lock();
  if (!guard) return std::unexpected(StoreError::poisoned(guard.error()));
  sql::Connection& connection = **guard;

  // Matching on our own id keeps a process that has lost the role from refreshing its successor's
  // row; zero changed rows is how it learns of the loss.
  auto stmt = connection.prepare(
      "UPDATE coordinator SET updated_at = ?1 WHERE key = 'detector' AND value = ?2");
  if (!stmt) return std::unexpected(database_error(stmt.error()));
  if (auto b = stmt->bind_all(now_seconds(), instance_id_); !b) {
    return std::unexpected(database_error(b.error()));
  }
  if (auto r = stmt->run(); !r) return std::unexpected(database_error(r.error()));
  if (connection.changes() > 0) {
    logger()->debug("Detector heartbeat updated");
  } else {
    logger()->warn(
        "Heartbeat update affected 0 rows - another instance has taken over, releasing detector "
        "role");
    // Losing the role is no error: the call still succeeds and the flag carries the news. A failed
    // UPDATE leaves the flag true, so the next heartbeat tries again.
    detector_->store(false, std::memory_order_release);
  }
  return {};
}

DbResult<void> Coordinator::release_detector() {
  if (!detector_->load(std::memory_order_acquire)) return {};
  auto guard = connection_->lock();
  if (!guard) return std::unexpected(StoreError::poisoned(guard.error()));
  sql::Connection& connection = **guard;

  // Deletes only our own row, so a successor's claim survives a late release. If the statement
  // fails the flag stays true, and a later call, such as the destructor's, tries again.
  auto stmt = connection.prepare("DELETE FROM coordinator WHERE key = 'detector' AND value = ?1");
  if (!stmt) return std::unexpected(database_error(stmt.error()));
  if (auto b = stmt->bind(1, instance_id_); !b) return std::unexpected(database_error(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(database_error(r.error()));
  detector_->store(false, std::memory_order_release);
  logger()->info("Released detector role");
  return {};
}

// Joins kind, process id and start time in milliseconds, such as 4120 and 1700000000000 after the
// kind's text. The time tells apart two runs that were given the same process id.
std::string make_instance_id(AppKind kind, const support::time::SystemClock& clock) {
  return std::string(as_str(kind)) + "_" + std::to_string(platform::current_pid()) + "_" +
         std::to_string(support::time::unix_millis(clock.now()));
}

}  // namespace activity_store
