// The sign-in started in this run, and the check of the callback links that claim to end it. The
// cloud site returns the browser to "pacefold://auth/callback" with a one-time token; such a link
// is taken only while a sign-in is pending, only with the random state that sign-in put into its
// return link, and only once. Any other link is ignored, so a link that someone else crafted can
// never sign this device in to their account.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pacefold {

inline constexpr std::string_view kAuthReturnLink = "pacefold://auth/callback";

class PendingSignIn {
 public:
  // Starts a sign-in (an earlier pending one is forgotten) and answers its return link:
  // kAuthReturnLink with the query "state=" and 32 random hexadecimal digits.
  std::string begin();
  // The link's one-time token ("cdToken") when the link is the return link carrying the pending
  // state; that sign-in is no longer pending then. Otherwise why the link was ignored (the text
  // never holds the link's query).
  std::expected<std::string, std::string> claim(std::string_view link);
  bool pending() const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> state_;
};

// The decoded value of the first `key` parameter in the link's query, or nothing.
std::optional<std::string> link_query_value(std::string_view link, std::string_view key);

}  // namespace pacefold
