/*
 * Turns the current row of a prepared select into a session, activity, lap or telemetry-file
 * record. Each public function makes one RowReader for the row, passes it column numbers and
 * fields, and ends with finish, which yields the record or the first error kept. The overload
 * chosen by a field's type decides how strictly its column is read. Columns are matched by
 * position alone, so a select and its reader must change together.
 */
#include "row_mapping.hpp"

#include <optional>
#include <string>

namespace activity_store::db {

namespace {

// Reads columns into fields by the field's type and keeps the first failure.
class RowReader {
 public:
  explicit RowReader(const sql::Statement& row) : row_(row) {}

  void operator()(int column, std::string& out) { take(row_.text(column), out); }
  void operator()(int column, std::optional<std::string>& out) {
    take(row_.optional_text(column), out);
  }
  void operator()(int column, std::int64_t& out) { take(row_.int64(column), out); }
  void operator()(int column, std::optional<std::int64_t>& out) {
    take(row_.optional_int64(column), out);
  }
  void operator()(int column, std::int32_t& out) { take(row_.int32(column), out); }
  void operator()(int column, std::optional<std::int32_t>& out) {
    take(row_.optional_int32(column), out);
  }
  void operator()(int column, double& out) { take(row_.real(column), out); }
  void operator()(int column, std::optional<double>& out) { take(row_.optional_real(column), out); }
  // Flags: a required integer that fits 32 bits, true when non-zero.
  void operator()(int column, bool& out) {
    // Starts at zero because take leaves the target alone on failure; the flag then reads false,
    // and the kept error still fails the row.
    std::int32_t v = 0;
    take(row_.int32(column), v);
    out = v != 0;
  }
  // Sources: required text; an unknown name reads as Import.
  void operator()(int column, ActivitySource& out) {
    std::string name;
    take(row_.text(column), name);
    out = source_from_db_str(name).value_or(ActivitySource::Import);
  }
  // Simulators: any failed read counts as empty text, which maps to Other.
  void simulator(int column, Simulator& out) {
    // Bypasses take, so a failed read here is not kept as an error and the row can still succeed.
    auto text = row_.text(column);
    out = simulator_from_db_str(text ? *text : std::string());
  }

  // To be called after the last field is read, since it sees just the errors kept so far. It moves
  // the error out, so one reader serves one record.
  template <class T>
  sql::SqlResult<T> finish(T&& record) {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(record);
  }

 private:
  template <class V, class T>
  void take(sql::SqlResult<V>&& value, T& out) {
    // Later columns are still read after a failure, but neither their values nor their errors
    // replace the first one.
    if (error_) return;
    if (!value) {
      error_ = std::move(value.error());
      return;
    }
    out = std::move(*value);
  }

  // Held by reference, so the statement must outlive the reader and stay on the same row.
  const sql::Statement& row_;
  std::optional<sql::SqlError> error_;
};

// Columns of the session select in their order; `count_at` shifts the later ones by one.
RaceSession read_session(RowReader& r, int shift) {
  RaceSession s;
  r(0, s.id);
  r.simulator(1, s.sim);
  r(2, s.trackName);
  r(3, s.trackConfig);
  r(4, s.trackLength);
  r(5, s.sessionType);
  r(6, s.carName);
  r(7, s.carClass);
  r(8, s.seriesName);
  r(9, s.startedAt);
  r(10, s.endedAt);
  r(11, s.source);
  r(12, s.metadata);
  // With shift 0 the last five fields come from columns 13 to 17; with shift 1 they come from 14
  // to 18, which frees column 13 for the count.
  r(13 + shift, s.trackDisplayName);
  r(14 + shift, s.trackConfigDisplayName);
  r(15 + shift, s.trackInternalId);
  r(16 + shift, s.carInternalId);
  r(17 + shift, s.createdAt);
  return s;
}

}  // namespace

sql::SqlResult<RaceSession> session_from_row(const sql::Statement& row) {
  RowReader r(row);
  // The argument is evaluated before finish runs, so the errors of read_session are already in r
  // when it looks.
  return r.finish(read_session(r, 0));
}

sql::SqlResult<SessionWithCount> session_with_count_from_row(const sql::Statement& row) {
  RowReader r(row);
  SessionWithCount entry;
  entry.session = read_session(r, 1);
  r(13, entry.activityCount);
  return r.finish(std::move(entry));
}

sql::SqlResult<RaceActivityRecord> activity_from_row(const sql::Statement& row) {
  RowReader r(row);
  RaceActivityRecord a;
  r(0, a.id);
  r(1, a.sessionId);
  r(2, a.category);
  r(3, a.activityType);
  r(4, a.timestamp);
  r(5, a.sessionTime);
  r(6, a.lap);
  r(7, a.trackPosition);
  r(8, a.replayFrame);
  r(9, a.description);
  r(10, a.importance);
  r(11, a.involvesPlayer);
  r(12, a.source);
  r(13, a.data);
  return r.finish(std::move(a));
}

sql::SqlResult<LapTime> lap_from_row(const sql::Statement& row) {
  RowReader r(row);
  LapTime l;
  r(0, l.id);
  r(1, l.sessionId);
  r(2, l.lapNumber);
  r(3, l.lapTime);
  r(4, l.sector1);
  r(5, l.sector2);
  r(6, l.sector3);
  r(7, l.isValid);
  r(8, l.position);
  r(9, l.classPosition);
  r(10, l.fuelAtStart);
  r(11, l.tireCompound);
  r(12, l.pitted);
  r(13, l.isOutLap);
  r(14, l.incidentCount);
  r(15, l.flags);
  r(16, l.replayFrameStart);
  r(17, l.replayFrameEnd);
  r(18, l.completedAt);
  r(19, l.metadata);
  return r.finish(std::move(l));
}

sql::SqlResult<TelemetryFileRecord> telemetry_file_from_row(const sql::Statement& row) {
  RowReader r(row);
  TelemetryFileRecord t;
  r(0, t.id);
  r(1, t.sessionId);
  r(2, t.lap);
  r(3, t.filePath);
  r(4, t.fileSize);
  r(5, t.sampleCount);
  r(6, t.startTime);
  r(7, t.endTime);
  r(8, t.startFrame);
  r(9, t.endFrame);
  r(10, t.source);
  r(11, t.createdAt);
  return r.finish(std::move(t));
}

}  // namespace activity_store::db
