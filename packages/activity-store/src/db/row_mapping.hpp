// Turning one result row into a record. Each reader checks the stored types and fails the row
// (never the whole query) when a value cannot be converted.
#pragma once

#include "activity_store/db/sqlite.hpp"
#include "activity_store/store/activity.hpp"
#include "activity_store/store/lap_time.hpp"
#include "activity_store/store/session.hpp"
#include "activity_store/store/telemetry_file_record.hpp"

namespace activity_store::db {

// The 18-column session select.
sql::SqlResult<RaceSession> session_from_row(const sql::Statement& row);
// The 19-column select with the activity count at column 13.
sql::SqlResult<SessionWithCount> session_with_count_from_row(const sql::Statement& row);
// The 14-column activity select.
sql::SqlResult<RaceActivityRecord> activity_from_row(const sql::Statement& row);
// The 20-column lap select.
sql::SqlResult<LapTime> lap_from_row(const sql::Statement& row);
// The 12-column telemetry-file select.
sql::SqlResult<TelemetryFileRecord> telemetry_file_from_row(const sql::Statement& row);

}  // namespace activity_store::db
