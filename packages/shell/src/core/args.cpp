#include "shell/args.hpp"

#include <fmt/format.h>

namespace shell {

std::string Args::invalid(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

bool Args::is_bytes() const { return std::holds_alternative<Bytes>(*body_); }

const Bytes* Args::bytes() const { return std::get_if<Bytes>(body_); }

std::expected<const Json*, std::string> Args::lookup(std::string_view key) const {
  auto found = lookup_optional(key);
  if (!found) return found;
  if (*found != nullptr) return found;
  // lookup_optional folds null into "absent"; a required key that is present as null is a value.
  const auto& json = std::get<Json>(*body_);
  if (const Json* value = json.find(key)) return value;
  return std::unexpected(
      invalid(key, fmt::format("command {} missing required key {}", command_, key)));
}

std::expected<const Json*, std::string> Args::lookup_optional(std::string_view key) const {
  if (is_bytes()) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         command_, key)));
  }
  // A body that is not an object has no keys: every argument is missing.
  const Json* value = std::get<Json>(*body_).find(key);
  if (value == nullptr || value->is_null()) return nullptr;
  return value;
}

}  // namespace shell
