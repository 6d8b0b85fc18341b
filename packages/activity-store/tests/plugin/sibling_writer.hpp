// A sibling application in the middle of a write: inside BEGIN IMMEDIATE on the database file
// until commit() or destruction.
#pragma once

#include <filesystem>
#include <memory>

namespace activity_store::testing {

class SiblingWriter {
 public:
  explicit SiblingWriter(const std::filesystem::path& db);
  ~SiblingWriter();  // rolls back
  SiblingWriter(const SiblingWriter&) = delete;
  SiblingWriter& operator=(const SiblingWriter&) = delete;

  void commit();
  // The write lock is taken.
  bool holding() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace activity_store::testing
