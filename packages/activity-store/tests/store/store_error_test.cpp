/*
 * Checks the text a StoreError shows for each kind of failure: a fixed prefix for the kind, then
 * the detail it was built with.
 */
#include "activity_store/store/store_error.hpp"

#include <gtest/gtest.h>

namespace activity_store {
namespace {

TEST(StoreErrorText, EveryVariantHasItsPrefix) {
  const std::vector<std::pair<StoreError, std::string>> cases = {
      {StoreError::database("database is locked", 5), "Database error: database is locked"},
      {StoreError::serialization(support::json::Error{"missing field `id`", std::nullopt}),
       "Serialization error: missing field `id`"},
      {StoreError::serialization(
           support::json::Error{"expected value", support::json::Position{2, 7}}),
       "Serialization error: expected value at line 2 column 7"},
      {StoreError::io("No such file or directory (os error 2)"),
       "IO error: No such file or directory (os error 2)"},
      {StoreError::not_found("Telemetry file not found: \"/x/lap_001.bin\""),
       "Activity not found: Telemetry file not found: \"/x/lap_001.bin\""},
      {StoreError::session_not_found("s1"), "Session not found: s1"},
      {StoreError::not_initialized(), "Database not initialized"},
      {StoreError::invalid_data("Telemetry manager not initialized"),
       "Invalid data: Telemetry manager not initialized"},
      {StoreError::poisoned(support::PoisonError{}),
       "Invalid data: Lock poisoned: poisoned lock: another task failed inside"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// Built from an error_code, the text joins the system's message and its number, so it equals the
// string passed by hand in the test above.
TEST(StoreErrorText, IoErrorsCarryTheSystemTextAndNumber) {
  auto e = StoreError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.kind(), StoreError::Kind::Io);
  EXPECT_EQ(e.text(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace activity_store
