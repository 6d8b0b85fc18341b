// Small helpers shared by the shell's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace shell::testing {

inline Json json(std::string_view text) {
  auto parsed = support::json::parse(text);
  EXPECT_TRUE(parsed) << "bad test JSON: " << text;
  return parsed ? *parsed : Json();
}

inline InvokeBody body(std::string_view text) { return json(text); }

// "ok:<compact JSON>" or "err:<rejection text>", so that one string comparison checks a result.
inline std::string outcome(const InvokeResult& result) {
  if (result) return "ok:" + support::json::to_json(*result);
  return "err:" + rejection_text(result.error());
}

}  // namespace shell::testing
