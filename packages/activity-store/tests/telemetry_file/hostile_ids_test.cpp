// Session ids from outside name a folder only when they are one plain component: no operation
// creates, writes or removes anything for any other id.
#include "activity_store/telemetry_file/container.hpp"
#include "activity_store/telemetry_file/journal.hpp"
#include "activity_store/telemetry_file/layout.hpp"
#include "test_support.hpp"

namespace activity_store {
namespace {

using namespace activity_store::testing;

TEST(HostileSessionIds, TouchNothingAnywhere) {
  Sandbox box;
  SlotFixture f(box.path() / "data");
  // Bait: files a traversal would reach, and an open session with data in every journal.
  fs::create_directories(box.path() / "outside");
  write_bytes(box.path() / "outside" / "lap_001.bin", {1});
  write_bytes(box.path() / "data" / "extended.bin", {2});
  ASSERT_TRUE(init_session_telemetry(f.slot, "ok"));
  ASSERT_TRUE(push_samples(f.slot, "ok", lap_samples(1, 3)));
  // The folder that Windows would open for "s1." or "s1 ".
  fs::create_directories(f.folder("s1"));
  write_bytes(f.folder("s1") / "lap_001.bin", {3});
  // What Windows would open for "OK", "Ok" or "oK": the folder of "ok", here reached by links.
  ASSERT_TRUE(write_extended_file(f.root, "ok", std::vector{extended(1)}));
#if !defined(_WIN32)
  // Windows' folders are case-blind already; elsewhere a link stands in for that.
  for (const char* alias : {"OK", "Ok", "oK"}) fs::create_directory_symlink("ok", f.folder(alias));
#endif
  const std::string before = tree(box.path());
  // The picture holds the bait, so an empty listing cannot pass for an unchanged one.
  ASSERT_NE(before.find("outside/lap_001.bin f 1\n"), std::string::npos) << before;
  ASSERT_NE(before.find("data/telemetry/s1/lap_001.bin f 1\n"), std::string::npos) << before;

  const std::vector<std::string> ids = {"",
                                        ".",
                                        "..",
                                        "../outside",
                                        "..\\outside",
                                        "/tmp",
                                        "a/b",
                                        "C:x",
                                        "C:\\x",
                                        "\\\\srv\\s",
                                        std::string("ok\0../x", 7),
                                        "...",
                                        "s1.",
                                        "s1 ",
                                        "s1 . ",
                                        "CON",
                                        "nul",
                                        "Aux.bin",
                                        "prn.tar.gz",
                                        "COM1",
                                        "lpt9.txt",
                                        "CONIN$",
                                        "conout$",
                                        "CONOUT$.log",
                                        "OK",
                                        "Ok",
                                        "oK"};
  const auto samples = lap_samples(1, 3);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto init = init_session_telemetry(f.slot, id);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().kind(), StoreError::Kind::InvalidData);
    EXPECT_TRUE(push_samples(f.slot, id, samples));  // no buffer: dropped
    EXPECT_FALSE(*flush_lap_file(f.slot, f.rows, id, 1));
    EXPECT_EQ(*flush_active_samples(f.slot, id), 0u);
    EXPECT_FALSE(end_session_telemetry(f.slot, f.rows, id));
    EXPECT_FALSE(read_lap_telemetry_at(f.root, id, 1));
    EXPECT_FALSE(read_extended_file(f.root, id));
    EXPECT_FALSE(read_standings_file_at(f.root, id));
    EXPECT_FALSE(write_extended_file(f.root, id, std::vector{extended(1)}));
    StandingsData data;
    data.snapshots.push_back(snapshot(1));
    EXPECT_FALSE(write_standings_file(f.root, id, data));
    EXPECT_FALSE(write_imported_lap(f.rows, f.root, id, 1, samples, 60));
    cleanup_active_file(f.root, id);
  }
  EXPECT_EQ(tree(box.path()), before);
  EXPECT_TRUE(f.rows.rows_.empty());
}

}  // namespace
}  // namespace activity_store
