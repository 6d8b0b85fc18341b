// Reading a command's named arguments (camelCase keys), with the answers pages get when an
// argument is missing or of the wrong type:
//   invalid args `<key>` for command `<command>`: <detail>
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/types.hpp"

namespace shell {

// Decodes one argument value; the error is the detail of the rejection (the JSON reader's
// description of the mismatch, e.g. "invalid type: integer `3`, expected a string").
template <class T>
using Decoder = std::function<std::expected<T, std::string>(const Json&)>;

// The JSON reader's strict decoding of T (support::json::Decode<T>: bool, every integer width,
// float, double, std::string, vectors, optionals, Json, and records with a read_json).
template <class T>
std::expected<T, std::string> decode_arg(const Json& value) {
  auto decoded = support::json::decode<T>(value);
  if (!decoded) return std::unexpected(decoded.error().text());
  return std::move(*decoded);
}

class Args {
 public:
  Args(std::string_view command, const InvokeBody& body) : command_(command), body_(&body) {}

  // A required argument: missing (or a bytes payload) is an error; null is a value, so it
  // decodes as Json or std::optional and is a type mismatch for a string or a number.
  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    return required_with<T>(key, &decode_arg<T>);
  }
  // An optional argument: missing or null gives an empty optional.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    return optional_with<T>(key, &decode_arg<T>);
  }

  template <class T>
  std::expected<T, std::string> required_with(std::string_view key,
                                              const Decoder<T>& decode) const {
    auto value = lookup(key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto decoded = decode(**value);
    if (!decoded) return std::unexpected(invalid(key, decoded.error()));
    return decoded;
  }
  template <class T>
  std::expected<std::optional<T>, std::string> optional_with(std::string_view key,
                                                             const Decoder<T>& decode) const {
    auto value = lookup_optional(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr) return std::optional<T>{};
    auto decoded = decode(**value);
    if (!decoded) return std::unexpected(invalid(key, decoded.error()));
    return std::optional<T>{std::move(*decoded)};
  }

  // The raw value of a present key (null included); missing or a bytes payload is an error.
  std::expected<const Json*, std::string> lookup(std::string_view key) const;
  // Like lookup, but a missing or null key gives nullptr.
  std::expected<const Json*, std::string> lookup_optional(std::string_view key) const;

  // "invalid args `<key>` for command `<command>`: <detail>"
  std::string invalid(std::string_view key, std::string_view detail) const;

  std::string_view command() const { return command_; }
  bool is_bytes() const;
  // The bytes payload, or null for a JSON call.
  const Bytes* bytes() const;

 private:
  std::string_view command_;
  const InvokeBody* body_;
};

}  // namespace shell
