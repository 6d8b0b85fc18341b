// The system half of HttpClient: libcurl (posix/) or WinHTTP (win32/). It gets requests whose
// header values were already checked and answers in the terms HttpClient::send promises.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "pacefold/uploader/http_client.hpp"

namespace pacefold::http_transport {

// A reply body larger than this is not kept: no cloud reply comes near it.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

// What a request whose caller gave up (its abandon flag set) fails with, on every transport.
inline constexpr const char* kAbandonedText = "request abandoned: the application is shutting down";

std::expected<HttpResponse, std::string> perform(const HttpOptions& options,
                                                 const HttpRequest& request);

}  // namespace pacefold::http_transport
