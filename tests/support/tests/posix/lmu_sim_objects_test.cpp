// What the kit's games leave in the file system on POSIX, where each named object is a file in
// /dev/shm that outlives its last handle (on Windows an object goes with its last handle).
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/shared_memory.hpp"
#include "test_kit/lmu/lmu_game.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

// The object files of a kit Le Mans Ultimate with this prefix.
std::vector<std::string> lmu_object_files(const test_kit::lmu::LmuObjectNames& n) {
  return {*platform::shared_memory_path(n.data), *platform::shared_memory_path(n.lock_data),
          *platform::shared_memory_path(n.data_event) + ".event",
          *platform::shared_memory_path(n.lock_event) + ".event",
          *platform::shared_memory_path(n.control())};
}

bool exists(const std::string& file) { return ::access(file.c_str(), F_OK) == 0; }

// A game process the kit killed (a test's crash, or one that was never asked to quit) leaves its
// objects behind; destroying its handle takes them away, but never those of a game that
// published again under the same names meanwhile.
TEST(LmuSimProcess, KilledGamesObjectsGoWithItsHandle) {
  namespace kit = test_kit::lmu;
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "a new game took the names over" : "nothing else under the names");
    kit::LmuSimOptions options;
    options.script.names =
        kit::LmuObjectNames::with_prefix(test_kit::unique_name("pfKitEnd") + "_");
    const auto files = lmu_object_files(options.script.names);
    std::optional<kit::LmuSimProcess> later;
    {
      auto sim = kit::LmuSimProcess::start(options);
      ASSERT_TRUE(sim) << sim.error().text;
      ASSERT_TRUE(sim->kill());
      for (std::size_t i = 0; i + 1 < files.size(); ++i) EXPECT_TRUE(exists(files[i])) << files[i];
      if (restarted) {
        for (const auto& f : files) ::unlink(f.c_str());
        auto next = kit::LmuSimProcess::start(options);
        ASSERT_TRUE(next) << next.error().text;
        later.emplace(std::move(*next));
      }
    }
    for (std::size_t i = 0; i + 1 < files.size(); ++i) {
      EXPECT_EQ(exists(files[i]), restarted) << files[i];
    }
    if (later) {
      ASSERT_TRUE(later->quit());
      later.reset();
      for (const auto& f : files) EXPECT_FALSE(exists(f)) << f;
    }
  }
}

}  // namespace
