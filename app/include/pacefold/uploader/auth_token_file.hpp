// The cloud session token kept between runs by the back end, so that the web page never has to
// store it: one file private to the user (mode 0600) in the application's data folder, read once
// at start and rewritten whole on every change.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pacefold {

// <roaming application data>/pacefold/auth-token
std::filesystem::path default_token_file();

// The token the file holds, or nothing when there is no file (or it cannot be read as one). A
// file that others could read is made private again before its token is used.
std::optional<std::string> read_token_file(const std::filesystem::path& path);

// Replaces the file with the token (written to a private temporary file, flushed and renamed), or
// removes it when there is no token. The error is the system's description of the failure.
std::expected<void, std::string> write_token_file(const std::filesystem::path& path,
                                                  const std::optional<std::string>& token);

}  // namespace pacefold
