/*
 * Ties a sign-in to the link that comes back from it. begin() stores a fresh random state and
 * returns a link carrying it; claim() checks an arriving link's path and state, then gives out its
 * one-time token. The stored state is shared under m_, and a second begin() replaces it, so a link
 * from the earlier one no longer matches.
 */
#include "pacefold/uploader/sign_in_link.hpp"

#include <array>
#include <random>

#include "uploader/secure_random.hpp"

namespace pacefold {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query value ("+" is a space there).
std::string decode_component(std::string_view text) {
  // A '%' without two hex digits after it is kept as it stands: "%41" gives "A", but "%4" and
  // "%zz" come out unchanged.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string random_state() {
  std::array<unsigned char, 16> bytes{};
  if (!secure_random_bytes(bytes.data(), bytes.size())) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Takes as long whatever the first differing byte, so that the time of a refusal tells nothing
// about the expected state.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ = static_cast<unsigned char>(differ | (a[i] ^ b[i]));
  }
  // The volatile read keeps the compiler from proving the result early and cutting the loop short.
  return *static_cast<volatile unsigned char*>(&differ) == 0;
}

}  // namespace

// The first pair with the key wins. For "?a=1&b", key "b" gives an empty string because it has no
// "=", while key "c" gives nullopt.
std::optional<std::string> link_query_value(std::string_view link, std::string_view key) {
  const auto q = link.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = link.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // Names are decoded before the comparison too, so "cd%54oken" matches "cdToken".
    if (decode_component(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : decode_component(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string PendingSignIn::begin() {
  std::string state = random_state();
  std::lock_guard lock(m_);
  state_ = state;
  return std::string(kAuthReturnLink) + "?state=" + state;
}

bool PendingSignIn::pending() const {
  std::lock_guard lock(m_);
  return state_.has_value();
}

std::expected<std::string, std::string> PendingSignIn::claim(std::string_view link) {
  const std::string_view path = link.substr(0, link.find_first_of("?#"));
  if (path != kAuthReturnLink) return std::unexpected(std::string("not the sign-in return link"));
  auto token = link_query_value(link, "cdToken");
  if (!token || token->empty()) return std::unexpected(std::string("no one-time token"));
  auto state = link_query_value(link, "state");
  std::lock_guard lock(m_);
  if (!state_) return std::unexpected(std::string("no sign-in is pending"));
  if (!state || !same_text(*state, *state_)) {
    return std::unexpected(std::string("its state does not match the pending sign-in"));
  }
  // Cleared on success alone: a link refused above leaves the sign-in pending, so the right link
  // can still be claimed, but just once.
  state_.reset();
  return std::move(*token);
}

}  // namespace pacefold
