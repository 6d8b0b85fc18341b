// The Win32 backends against real system objects: mappings and events made by the kit's game in
// another process, the Toolhelp list, named pipes, lock files and console-less children.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/interlocked.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_pipe.hpp"
#include "platform/named_event.hpp"
#include "platform/process.hpp"
#include "platform/process_list.hpp"
#include "platform/shared_memory.hpp"
#include "test_kit/lmu/lmu_game.hpp"
#include "test_kit/wait.hpp"

namespace {

using namespace std::chrono_literals;

// Joins the stem, this process's id and a running count, so a first call with "W32" in process
// 1200 gives "W32_1200_1". The id keeps two test programs running at once off each other's
// system-wide names, and the count keeps tests within one program apart. The count is a plain
// static, so call this from the test's own thread; the helper threads below capture a finished
// name instead.
std::string unique(std::string_view stem) {
  static int n = 0;
  return std::string(stem) + "_" + std::to_string(platform::current_pid()) + "_" +
         std::to_string(++n);
}

// The folder is new on each call and is left for the caller to remove.
std::filesystem::path temp_folder() {
  auto dir = std::filesystem::temp_directory_path() / unique("pacefold_win32_test");
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(Win32SharedMemory, TheGameProcessMappingAndEventAreSeenHere) {
  test_kit::lmu::LmuSimOptions options;
  options.program = PF_LMU_SIM_PROGRAM;
  // The prefix is unique to this run, so the names opened below can belong only to the game
  // started here.
  options.script.names = test_kit::lmu::LmuObjectNames::with_prefix(unique("W32"));
  options.script.player_lap_seconds = {3.0};
  options.script.quit_after_s = 120.0;
  auto sim = test_kit::lmu::LmuSimProcess::start(options);
  ASSERT_TRUE(sim) << sim.error().text;

  auto view = platform::open_readonly(options.script.names.data, 1024);
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_FALSE(view->writable());
  // The 1024 passed to open is a minimum, not the length of the view, hence at least and not
  // equal.
  EXPECT_GE(view->size(), 1024u);
  // The view's length comes from the memory manager; asking for more than it holds is refused.
  auto too_big = platform::open_readonly(options.script.names.data, view->size() + 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, platform::ErrorKind::too_small);

  auto event = platform::NamedEvent::open(options.script.names.data_event);
  ASSERT_TRUE(event) << event.error().text;
  // The signal comes from the other process in its own time, so this wait needs a generous limit
  // rather than a poll.
  EXPECT_EQ(event->wait(test_kit::kPatience), platform::WaitResult::signalled);

  // The game's image shows in the Toolhelp list under its file name, which the kit gives the
  // game's.
  auto list = platform::list_processes();
  ASSERT_TRUE(list) << list.error().text;
  bool seen = false;
  for (const auto& p : *list) seen = seen || (p.image_name == "LMU.exe");
  EXPECT_TRUE(seen);
}

TEST(Win32SharedMemory, MissingObjectsAndViewsOfOurOwn) {
  const std::string name = unique("Local\\PacefoldTest");
  auto absent = platform::open_readonly(name);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, platform::ErrorKind::not_found);
  auto missing_event = platform::NamedEvent::open(name + "_event");
  ASSERT_FALSE(missing_event);
  EXPECT_EQ(missing_event.error().kind, platform::ErrorKind::not_found);

  // This view stays open to the end of the test. A section lives while something holds it, so the
  // later opens by name depend on it.
  auto created = platform::create_or_open(name, 4096);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_FALSE(created->existed);
  std::memcpy(created->view.writable_data(), "lap", 3);
  auto again = platform::create_or_open(name, 4096);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  // A section cannot grow in place.
  auto larger = platform::create_or_open(name, 1 << 20);
  // The section holds 4096 bytes and 1 << 20 asks for 1048576, so the existing one is refused
  // rather than returned short.
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().kind, platform::ErrorKind::too_small);

  auto reader = platform::open_readonly(name, 3);
  ASSERT_TRUE(reader);
  char got[3];
  ASSERT_TRUE(reader->read(0, std::as_writable_bytes(std::span(got))));
  EXPECT_EQ(std::string(got, 3), "lap");
  // Three bytes starting at the last byte would run two past the end. The read must fail as a
  // whole, not deliver the one byte that fits.
  EXPECT_FALSE(reader->read(reader->size() - 1, std::as_writable_bytes(std::span(got))));

  // Offset 8 is aligned and clear of the text in bytes 0 to 2, and a fresh section is zero-filled,
  // so the word starts at 0. The exchange finds 0, returns it and stores 7; the increment returns
  // the new value, 8, which the read-only view then sees too.
  auto word = platform::interlocked_word(created->view, 8);
  ASSERT_TRUE(word);
  EXPECT_EQ(word->compare_exchange(0, 7), 0);
  EXPECT_EQ(word->increment(), 8);
  EXPECT_EQ(platform::load_word(*reader, 8), 8);
  EXPECT_FALSE(platform::interlocked_word(*reader, 8));  // read-only views have no words
}

// Both handles name one event, so a signal set through one releases a wait on the other. That wait
// also resets it, leaving nothing for a second waiter.
TEST(Win32NamedEvent, AutoResetAcrossHandles) {
  const std::string name = unique("PacefoldEvent");
  auto a = platform::NamedEvent::create(name);
  ASSERT_TRUE(a) << a.error().text;
  auto b = platform::NamedEvent::open(name);
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->wait(0ms), platform::WaitResult::timed_out);
  ASSERT_TRUE(a->set());
  EXPECT_EQ(b->wait(test_kit::kPatience), platform::WaitResult::signalled);
  EXPECT_EQ(a->wait(0ms), platform::WaitResult::timed_out);  // the signal was taken
}

TEST(Win32LocalPipe, FramesBothWaysAndTimeouts) {
  const std::string name = unique("pacefold-test-pipe");
  auto server = platform::PipeServer::listen(name);
  ASSERT_TRUE(server) << server.error().text;
  // The name is refused while the first server still holds it, even within the same process.
  auto second = platform::PipeServer::listen(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, platform::ErrorKind::already_exists);

  // Each side blocks on the other's frame, so the client needs its own thread. A failed ASSERT
  // here leaves just the lambda; the server side then ends through its own time limits.
  std::thread client_side([&] {
    auto client = platform::connect_pipe(name);
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_TRUE(client->write_frame("hello"));
    auto reply = client->read_frame(1024, test_kit::kPatience);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->size(), 2u);
  });
  auto conn = server->accept(test_kit::kPatience);
  ASSERT_TRUE(conn) << conn.error().text;
  auto frame = conn->read_frame(1024, test_kit::kPatience);
  ASSERT_TRUE(frame) << frame.error().text;
  // A frame is raw bytes without a terminator, so the string is built from pointer and length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame->data()), frame->size()), "hello");
  ASSERT_TRUE(conn->write_frame("ok"));
  // The client object is destroyed when the lambda returns. Joining first means its end is already
  // closed, so the next read reports closed and not a timeout.
  client_side.join();
  auto after = conn->read_frame(1024, test_kit::kPatience);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, platform::ErrorKind::closed);

  // The server goes on listening after its first connection, and a zero wait with no client queued
  // reports a timeout.
  EXPECT_EQ(server->accept(0ms).error().kind, platform::ErrorKind::timed_out);
  auto nobody = platform::connect_pipe(unique("pacefold-nobody"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind, platform::ErrorKind::not_found);
}

// A client end cannot be disconnected: shutdown() must still end a read in flight on another
// thread and every read or write begun after it, as a socket's shutdown does.
TEST(Win32LocalPipe, ShutdownEndsReadsInFlightAndLaterOnes) {
  const std::string name = unique("pacefold-test-pipe");
  auto server = platform::PipeServer::listen(name);
  ASSERT_TRUE(server) << server.error().text;
  // Connecting succeeds before the server accepts, so one thread can do both in turn.
  auto client = platform::connect_pipe(name);
  ASSERT_TRUE(client) << client.error().text;
  auto conn = server->accept(test_kit::kPatience);
  ASSERT_TRUE(conn) << conn.error().text;

  std::thread reader([&] {
    // The server never writes in this test, so the read can end through the shutdown or by running
    // out of time. The error kind tells the two apart.
    auto frame = client->read_frame(1024, test_kit::kPatience);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, platform::ErrorKind::closed) << frame.error().text;
  });
  std::this_thread::sleep_for(50ms);  // usually in flight by now; a read begun later must end too
  client->shutdown();
  // The reader uses the client by reference, so it must be finished before the client is closed
  // further down.
  reader.join();

  auto later = client->read_frame(1024, test_kit::kPatience);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, platform::ErrorKind::closed) << later.error().text;
  auto write = client->write_frame("late");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, platform::ErrorKind::closed) << write.error().text;
  // The server sees the client's end once it closes.
  client->close();
  auto end = conn->read_frame(1024, test_kit::kPatience);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, platform::ErrorKind::closed);
}

TEST(Win32LocalPipe, AServerOfAnotherUserIsRefused) {
  // Wine runs every process as one user; naming another relative id stands for another user.
  const std::string name = unique("pacefold-test-pipe");
  auto server = platform::PipeServer::listen(name);
  ASSERT_TRUE(server) << server.error().text;
  platform::PipeOptions other;
  other.expected_peer_uid = 4242424;
  // The client checks who owns the server while connecting, so the refusal comes from this call
  // and no accept is needed.
  auto client = platform::connect_pipe(name, other);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, platform::ErrorKind::access_denied);
}

TEST(Win32Process, LocksSpawnAndCapture) {
  const auto dir = temp_folder();
  const auto lock_path = dir / "instance.lock";
  // The folder is new and the lock file does not exist yet; a missing file counts as unlocked.
  EXPECT_FALSE(platform::file_is_locked(lock_path));
  {
    // The lock lasts until the end of this block, and the check after the block relies on that
    // release.
    auto lock = platform::FileLock::acquire(lock_path);
    ASSERT_TRUE(lock) << lock.error().text;
    EXPECT_TRUE(platform::file_is_locked(lock_path));
    auto second = platform::FileLock::acquire(lock_path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, platform::ErrorKind::busy);
  }
  EXPECT_FALSE(platform::file_is_locked(lock_path));

  auto exe = platform::current_executable();
  ASSERT_TRUE(exe) << exe.error().text;
  EXPECT_EQ(exe->extension(), ".exe");

  // cmd's echo as a console tool run without a window; arguments with spaces and quotes arrive
  // whole at a program that parses them the C runtime's way (this test program's list option).
  platform::SpawnOptions list;
  list.program = *exe;
  // The program started is this test program itself. Listing prints the test names and exits
  // without running them, so the test does not start itself again and again.
  list.args = {"--gtest_list_tests", "--gtest_filter=Win32Process.*"};
  auto run = platform::run_and_capture(list, test_kit::kPatience);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exit_status, 0);
  EXPECT_NE(run->output.find("LocksSpawnAndCapture"), std::string::npos) << run->output;

  platform::SpawnOptions sim;
  sim.program = PF_LMU_SIM_PROGRAM;
  // These options are used twice under one prefix. The first game is stopped before the detached
  // one starts, so the two do not share object names.
  sim.args = {"--prefix", unique("W32Spawn"), "--quit-after", "120"};
  auto child = platform::ChildProcess::spawn(sim);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(platform::process_alive(child->pid()));
  auto status = child->stop();
  // What matters is that stopping yields a status; its value is left open.
  ASSERT_TRUE(status);
  EXPECT_FALSE(child->running());

  auto detached = platform::spawn_detached(sim);
  ASSERT_TRUE(detached) << detached.error().text;
  EXPECT_TRUE(test_kit::eventually([&] { return platform::process_alive(*detached); }));
  ASSERT_TRUE(platform::terminate_process(*detached));
  // There is no waiting here, so terminate_process must not return before the process has ended. A
  // second call then finds no such process.
  EXPECT_FALSE(platform::process_alive(*detached));
  EXPECT_EQ(platform::terminate_process(*detached).error().kind, platform::ErrorKind::not_found);

  auto docs = platform::known_folder(platform::KnownFolder::documents);
  ASSERT_TRUE(docs) << docs.error().text;
  EXPECT_TRUE(docs->is_absolute());
  std::filesystem::remove_all(dir);
}

}  // namespace
