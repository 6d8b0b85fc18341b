// "telemetry.deleteSession": removes a cloud session; one the cloud no longer has counts as
// removed.
#pragma once

#include <pacefold/uploader/cloud_request.hpp>
#include <pacefold/uploader/http_client.hpp>
#include <string_view>

namespace pacefold {

// Success for any 2xx and for 404; "HTTP error: …" without a reply; otherwise "Delete session
// error <status>: <whole body>" with the status kept.
CloudResult<void> delete_cloud_session(const HttpClient& client, std::string_view api_base,
                                       std::string_view token, std::string_view cloud_session_id);

}  // namespace pacefold
