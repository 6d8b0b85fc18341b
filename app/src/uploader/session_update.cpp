/*
 * Builds and posts the update that refreshes an existing cloud session from the local session and
 * its laps. session_update_input gathers the fields and leaves out optional ones with no usable
 * value; post_session_update sends the result and turns a transport or HTTP failure into a
 * CloudError. The token is redacted from the error text in both cases.
 */
#include "pacefold/uploader/session_update.hpp"

#include <fmt/format.h>

#include <limits>
#include <support/text.hpp>

#include "pacefold/uploader/cloud_session.hpp"

namespace pacefold {

using support::json::Value;

// Out laps, pitted laps, invalid laps and laps without a time are passed over. With none left the
// result is the largest double, which the caller must read as no best lap.
double best_valid_lap_time(std::span<const activity_store::LapTime> laps) {
  double best = std::numeric_limits<double>::max();
  for (const auto& lap : laps) {
    // A NaN never compares smaller, so it never becomes the best.
    if (lap.isValid && !lap.pitted && !lap.isOutLap && lap.lapTime && *lap.lapTime < best) {
      best = *lap.lapTime;
    }
  }
  return best;
}

Value session_update_input(const activity_store::RaceSession& session,
                           std::string_view cloud_session_id,
                           std::span<const activity_store::LapTime> laps,
                           const std::optional<Value>& car_settings) {
  Value in = Value::object();
  const double best = best_valid_lap_time(laps);
  // The sentinel must not be sent as a lap time, so the field is omitted instead.
  if (best < std::numeric_limits<double>::max()) in.set("bestLapTime", Value(best));
  insert_trimmed_string(in, "carClass", session.carClass);
  insert_trimmed_string(in, "carInternalId", session.carInternalId);
  insert_trimmed_string(in, "carName", session.carName);
  if (auto conditions = session_conditions_json(session.metadata)) {
    in.set("conditions", *conditions);
  }
  if (auto driver = session_driver_name(session.metadata, true)) {
    in.set("driverName", Value(*driver));
  }
  // An end time that cannot be normalized is omitted and does not fail the update.
  if (session.endedAt) {
    if (auto ended = normalize_timestamp(*session.endedAt)) in.set("endedAt", Value(*ended));
  }
  if (car_settings) in.set("extendedSummary", *car_settings);
  if (auto meta = session_metadata_json(session.metadata)) in.set("metadata", *meta);
  in.set("sessionId", Value(support::text::trim(cloud_session_id)));
  // Counts all given laps, including those the best lap time ignores.
  in.set("totalLaps", Value(static_cast<std::int32_t>(laps.size())));
  return in;
}

CloudResult<void> post_session_update(const HttpClient& client, std::string_view api_base,
                                      std::string_view token, const Value& input) {
  auto reply = client.send(trpc_mutation(api_base, "telemetry.updateSession", token, input));
  if (!reply) {
    return std::unexpected(CloudError{
        fmt::format("UpdateSession request failed: {}", redact_token(reply.error(), token)), {}});
  }
  if (reply->success()) return {};
  // Status and retry delay travel with the error; the transport failure above has no reply to take
  // them from.
  return std::unexpected(
      CloudError{fmt::format("UpdateSession failed ({}): {}", status_text(reply->status),
                             redact_token(failed_reply_body(*reply), token)),
                 reply->status, reply_retry_after(*reply)});
}

}  // namespace pacefold
