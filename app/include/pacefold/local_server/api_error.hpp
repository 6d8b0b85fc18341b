// The errors of the local viewer API's route handlers and the replies they become.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pacefold/local_server/api_response.hpp"

namespace pacefold {

class ApiError {
 public:
  enum class Kind { NotFound, StoreNotReady, Internal };

  static ApiError not_found() { return ApiError(Kind::NotFound, {}); }
  static ApiError store_not_ready() { return ApiError(Kind::StoreNotReady, {}); }
  // Carries the text of the failure, usually a StoreError's text().
  static ApiError internal(std::string text) { return ApiError(Kind::Internal, std::move(text)); }

  Kind kind() const { return kind_; }
  // 404, 503 or 500.
  int status() const;
  // "Not found", "Store not initialized yet" or the carried text.
  std::string_view message() const;

  bool operator==(const ApiError&) const = default;

 private:
  ApiError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The error's status with the body {"error":message} as application/json.
ApiResponse api_error_response(const ApiError& error);

}  // namespace pacefold
