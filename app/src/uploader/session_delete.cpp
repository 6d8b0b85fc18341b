/*
 * Removes one session from the cloud with a single call and reports the outcome as a CloudResult.
 * A transport error is handed back unchanged, while an HTTP failure is logged and turned into an
 * error by status_error.
 */
#include "pacefold/uploader/session_delete.hpp"

#include <support/json.hpp>
#include <support/log.hpp>

namespace pacefold {

CloudResult<void> delete_cloud_session(const HttpClient& client, std::string_view api_base,
                                       std::string_view token, std::string_view cloud_session_id) {
  auto log = uploader_log();
  log->debug("Deleting cloud session {} with token {}", cloud_session_id, token_preview(token));
  support::json::Value input = support::json::Value::object();
  input.set("sessionId", support::json::Value(cloud_session_id));
  auto reply = send_cloud_request(
      client, trpc_mutation(api_base, "telemetry.deleteSession", token, input), token);
  if (!reply) return std::unexpected(reply.error());
  // A missing session is the wanted end state, so repeating a delete after a lost reply still
  // succeeds.
  if (reply->status == 404) {
    log->info("Cloud session {} was already deleted; treating delete as successful",
              cloud_session_id);
    return {};
  }
  if (reply->success()) return {};
  const std::string body = failed_reply_body(*reply);
  log->error("telemetry.deleteSession failed: status={}, session={}, body={}",
             status_text(reply->status), cloud_session_id, log_body(body, token));
  return std::unexpected(status_error("Delete session error ", *reply, token));
}

}  // namespace pacefold
