/*
 * Exercises named shared memory as plain files in one folder: how a name becomes a path, what
 * create and open report, and what happens when a file is short, planted, foreign or cut while
 * mapped. Most tests create an object through the platform calls, then reach its backing file
 * through shared_memory_path to change it from outside, as another process could. The folder is
 * shared by the whole machine, so the fixtures take unique names and remove them in TearDown. In
 * the cut-short tests the view or event must be opened before the truncate, since a later open
 * would be refused by its size check instead.
 */
#include "platform/shared_memory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/interlocked.hpp"
#include "platform/named_event.hpp"
#include "test_kit/forked.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

using platform::ErrorKind;
using platform::NamedEvent;

// One row of the naming table; a null file marks a name that must be refused with
// invalid_argument, not mapped to some fallback path.
struct NameCase {
  const char* name;
  const char* file;  // expected file name in the folder; nullptr when invalid
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase; a failing case then shows its name instead of raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class SharedMemoryName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SharedMemoryName, MapsToAFileInTheFolder) {
  const auto& c = GetParam();
  auto path = platform::shared_memory_path(c.name);
  // The null check comes first because c.file is joined into a string below, where a null pointer
  // would be undefined behaviour.
  if (c.file == nullptr) {
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind, ErrorKind::invalid_argument);
  } else {
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, platform::shared_memory_folder() + "/" + c.file);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SharedMemoryName,
    ::testing::Values(NameCase{"Local\\acpmf_physics", "acpmf_physics"},
                      NameCase{"Global\\IRSDKMemMapFileName", "IRSDKMemMapFileName"},
                      NameCase{"$rFactor2SMMP_Telemetry$", "$rFactor2SMMP_Telemetry$"},
                      NameCase{"LMU_Data", "LMU_Data"}, NameCase{"Local\\a/b\\c", "a_b_c"},
                      NameCase{"local\\kept", "local_kept"},     // prefixes are exact
                      NameCase{"Local\\Global\\x", "Global_x"},  // only one prefix goes
                      NameCase{"..", nullptr}, NameCase{"Local\\", nullptr}, NameCase{"", nullptr},
                      NameCase{"Local\\.", nullptr}));

// The folder is looked up again on later calls, not fixed at the first one: the default is read
// here before the variable is set, and the object must still land in the new directory.
TEST(SharedMemoryFolder, FollowsTheEnvironment) {
  const char* before = std::getenv("PACEFOLD_SHM_DIR");
  ASSERT_EQ(before, nullptr) << "test expects the default folder";
  EXPECT_EQ(platform::shared_memory_folder(), "/dev/shm");
  auto dir = std::filesystem::temp_directory_path() / test_kit::unique_name("pf-shm");
  std::filesystem::create_directories(dir);
  ::setenv("PACEFOLD_SHM_DIR", dir.c_str(), 1);
  // The variable is unset straight after this call and before the assertions, because a failing
  // ASSERT leaves the test at once and would otherwise redirect the tests that run later in this
  // process.
  auto created = platform::create_or_open("Local\\moved", 64);
  ::unsetenv("PACEFOLD_SHM_DIR");
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_TRUE(std::filesystem::exists(dir / "moved"));
  std::filesystem::remove_all(dir);
}

// GoogleTest builds a new fixture for each test, so each one gets its own name. TearDown also runs
// after a failed ASSERT, and its result is dropped because some tests leave no object behind to
// remove.
class SharedMemoryTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)platform::remove_shared_memory(name); }
  std::string name = test_kit::unique_name("Local\\pf_shm");
};

TEST_F(SharedMemoryTest, AbsentObjectIsNotFound) {
  auto view = platform::open_readonly(name, 0);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, ErrorKind::not_found);
  EXPECT_NE(view.error().text.find("does not exist"), std::string::npos);
}

// Opens one object three times, at 4096, 8 and again 4096 bytes, to show that a smaller request
// narrows only the caller's view and leaves the file's length and contents alone.
TEST_F(SharedMemoryTest, CreateReportsWhetherItExistedAndNeverShrinks) {
  auto first = platform::create_or_open(name, 4096);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(first->existed);
  // New objects start zeroed, as the lock words of a fresh lock mapping must.
  for (std::byte b : first->view.bytes()) ASSERT_EQ(b, std::byte{0});
  // Byte 100 lies outside the 8-byte view opened next, so finding it again through the third view
  // shows that the second open neither cut nor cleared the object.
  first->view.writable_bytes()[100] = std::byte{0x5A};

  auto second = platform::create_or_open(name, 8);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(second->existed);
  // The view has the size that was asked for, not the 4096 bytes the file still has.
  EXPECT_EQ(second->view.size(), 8u);
  auto whole = platform::open_readonly(name, 4096);
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->size(), 4096u);
  EXPECT_EQ(whole->data()[100], std::byte{0x5A});
  // A reader has to test writable() or the pointer: writable_data() on a read-only view gives null
  // instead of an address that would fault on a write.
  EXPECT_FALSE(whole->writable());
  EXPECT_EQ(whole->writable_data(), nullptr);
}

// A mapping shorter than the reader needs must be an error value, never a SIGBUS on access.
TEST_F(SharedMemoryTest, ShortObjectIsAnErrorNotAFault) {
  auto created = platform::create_or_open(name, 8192);
  ASSERT_TRUE(created);
  auto path = platform::shared_memory_path(name);
  ASSERT_EQ(::truncate(path->c_str(), 100), 0);  // another game version, or a writer mid-setup

  auto view = platform::open_readonly(name, 324'820);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, ErrorKind::too_small);
  EXPECT_EQ(view.error().text,
            "shared memory \"" + name + "\" is 100 bytes, smaller than the 324820 bytes needed");

  // The minimum is inclusive: 100 bytes needed from a 100-byte file is enough, and index 99 is the
  // last byte that may be read.
  auto exact = platform::open_readonly(name, 100);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->size(), 100u);  // the real length, all of it readable
  EXPECT_EQ(exact->data()[99], std::byte{0});
}

// A minimum of 0 means the caller sets no size of its own, yet an empty file is still refused, as
// mmap cannot map a length of zero. The file is made with open() directly to get an object without
// any bytes.
TEST_F(SharedMemoryTest, EmptyObjectIsTooSmall) {
  auto path = platform::shared_memory_path(name);
  int fd = ::open(path->c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto view = platform::open_readonly(name, 0);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().kind, ErrorKind::too_small);
}

TEST_F(SharedMemoryTest, ViewsReleaseTheirDescriptors) {
  // The returned view is a temporary and is gone after this line, but the name stays in the folder
  // for the opens below.
  ASSERT_TRUE(platform::create_or_open(name, 64));
  auto count_fds = [] {
    // Listing the directory takes a descriptor of its own, which is counted in both measurements
    // and so cancels out.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  const auto before = count_fds();
  {
    std::vector<platform::SharedMemory> views;
    // Each view is moved into the vector and moved again when the vector grows. If a view kept its
    // descriptor after destruction, the second count would be 50 higher.
    for (int i = 0; i < 50; ++i) views.push_back(*platform::open_readonly(name, 64));
  }
  EXPECT_EQ(count_fds(), before);
}

// A game that quits removes its names; a reader's mapped view stays readable until it lets go.
TEST_F(SharedMemoryTest, RemovedNameKeepsMappedViewsValid) {
  auto created = platform::create_or_open(name, 4096);
  ASSERT_TRUE(created);
  created->view.writable_bytes()[4095] = std::byte{7};
  auto view = platform::open_readonly(name, 4096);
  ASSERT_TRUE(view);
  // Removal takes away the name only; the kernel keeps the pages while a mapping refers to them. A
  // second removal must succeed too, so cleanup code can run without knowing whether the object is
  // still there.
  ASSERT_TRUE(platform::remove_shared_memory(name));
  ASSERT_TRUE(platform::remove_shared_memory(name));  // already gone is fine
  EXPECT_EQ(view->data()[4095], std::byte{7});
  EXPECT_EQ(platform::open_readonly(name).error().kind, ErrorKind::not_found);
}

// Ownership passes on a move: the source becomes invalid at once, and the target stays usable
// until reset(), which leaves it invalid with size 0.
TEST_F(SharedMemoryTest, MovedViewOwnsTheMapping) {
  auto created = platform::create_or_open(name, 64);
  ASSERT_TRUE(created);
  platform::SharedMemory moved = std::move(created->view);
  EXPECT_FALSE(created->view.valid());
  ASSERT_TRUE(moved.valid());
  moved.writable_bytes()[0] = std::byte{1};
  moved.reset();
  EXPECT_FALSE(moved.valid());
  EXPECT_EQ(moved.size(), 0u);
}

// A forked "game" creates and fills the mapping; this process reads what it wrote.
TEST_F(SharedMemoryTest, ReaderSeesAnotherProcesssWrites) {
  // The publisher is built inside the child, so the mapping belongs to that process, and notify()
  // comes only after the last byte is written; the parent waits for it and cannot read a
  // half-filled object.
  test_kit::Forked game([&](const test_kit::Forked::Channel& ch) {
    test_kit::Publisher pub;
    auto bytes = pub.add_mapping(name, 324'820);
    if (!bytes) return 1;
    // A period of 251 does not divide the page size, so pages differ from each other and data read
    // at a wrong page offset would show up.
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = std::byte(i % 251);
    ch.notify();
    ::pause();  // keeps the objects until killed
    return 0;
  });
  ASSERT_TRUE(game.wait_ready());
  auto view = platform::open_readonly(name, 324'820);
  ASSERT_TRUE(view) << view.error().text;
  ASSERT_EQ(view->size(), 324'820u);
  // A step of 997 is shorter than a 4096-byte page, so each such page is sampled at least once
  // without comparing all 324,820 bytes. Neighbouring samples differ too: index 0 holds 0 and
  // index 997 holds 997 % 251 = 244.
  for (std::size_t i = 0; i < view->size(); i += 997) {
    ASSERT_EQ(view->data()[i], std::byte(i % 251)) << i;
  }
}

// Anyone may put files into the shared-memory folder. Whatever stands under a name that is not a
// regular file of this user is "not available" through every way in, and none of them hangs.
class PlantedObjectTest : public ::testing::Test {
 protected:
  // Both names are removed because a test may leave a mapping file, an event file or the two
  // together.
  void TearDown() override {
    (void)platform::remove_shared_memory(name);
    (void)platform::remove_named_event(name);
  }

  // Each way in, with the file it looks at.
  struct Opener {
    // Label put into the failure messages, since one loop runs through the different ways in.
    const char* what;
    // Path of the file this way in looks at. These are plain function pointers, so the lambdas
    // stored here cannot capture and get the object's name as an argument.
    std::string (*file)(const std::string& name);
    platform::Result<void> (*open)(const std::string& name);
  };
  // Wraps four calls with different result types as Result<void>, so one loop can try them alike.
  // The opened object is dropped when the wrapper returns; only the error is passed on. The
  // event's file is the mapping's path with ".event" added.
  static std::vector<Opener> openers() {
    auto mapping = [](const std::string& n) { return *platform::shared_memory_path(n); };
    auto event = [](const std::string& n) { return *platform::shared_memory_path(n) + ".event"; };
    return {
        {"open_readonly", mapping,
         [](const std::string& n) -> platform::Result<void> {
           auto r = platform::open_readonly(n, 0);
           if (!r) return std::unexpected(r.error());
           return {};
         }},
        {"create_or_open", mapping,
         [](const std::string& n) -> platform::Result<void> {
           auto r = platform::create_or_open(n, 8);
           if (!r) return std::unexpected(r.error());
           return {};
         }},
        {"NamedEvent::open", event,
         [](const std::string& n) -> platform::Result<void> {
           auto r = NamedEvent::open(n);
           if (!r) return std::unexpected(r.error());
           return {};
         }},
        {"NamedEvent::create", event,
         [](const std::string& n) -> platform::Result<void> {
           auto r = NamedEvent::create(n);
           if (!r) return std::unexpected(r.error());
           return {};
         }},
    };
  }

  // Checks the error's kind and the reason in its text. An ASSERT that fails here leaves only this
  // helper, so the caller's loop still goes on to the next way in.
  static void expect_not_available(const platform::Result<void>& r, const char* what,
                                   std::string_view why) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind, ErrorKind::access_denied) << what << ": " << r.error().text;
    EXPECT_NE(r.error().text.find(std::string("is not available: ") + std::string(why)),
              std::string::npos)
        << what << ": " << r.error().text;
  }

  std::string name = test_kit::unique_name("LMU_Data");
};

// Opening a FIFO normally waits for the other end, and no one opens it here, so a blocking open
// would hang this test. The link points to a device to show that the link itself is refused and
// not followed. Each planted file is unlinked before the next one, because mkfifo and symlink fail
// on an existing path and two of the openers share the same file.
TEST_F(PlantedObjectTest, FifoAndLinkToADeviceAreRefusedWithoutBlocking) {
  for (const auto& o : openers()) {
    const std::string file = o.file(name);
    ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0) << file;
    expect_not_available(o.open(name), o.what, "not a regular file");
    ::unlink(file.c_str());
    ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0) << file;
    expect_not_available(o.open(name), o.what, "a symbolic link");
    ::unlink(file.c_str());
  }
}

TEST_F(PlantedObjectTest, ObjectsOfAnotherUserAreRefused) {
  if (auto why = test_kit::other_user_unavailable()) GTEST_SKIP() << *why;
  // The other user publishes the game's objects, writable by everyone, as a bridge might.
  test_kit::Forked other([&](const test_kit::Forked::Channel& ch) {
    // The switch of user has to come before anything is created, so that the files belong to the
    // other user. Each setup step that fails returns its own code and skips notify().
    if (!test_kit::become_other_user()) return 2;
    auto mapping = platform::create_or_open(name, 4096);
    auto event = NamedEvent::create(name);
    if (!mapping || !event) return 3;
    const std::string file = *platform::shared_memory_path(name);
    // With the mode opened to everyone, permission bits no longer keep this process out, so the
    // refusal can only come from the ownership check.
    if (::chmod(file.c_str(), 0666) != 0 || ::chmod((file + ".event").c_str(), 0666) != 0) return 4;
    ch.notify();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(other.wait_ready());
  // The creating calls are tried as well: they must not adopt a foreign object that already stands
  // under the name.
  for (const auto& o : openers()) {
    expect_not_available(o.open(name), o.what, "owned by another user");
  }
}

// The owner may cut a mapping short while it is mapped here: reads through the view report it,
// and nothing faults.
TEST_F(PlantedObjectTest, ObjectCutShortAfterMappingIsAReadErrorNotAFault) {
  auto created = platform::create_or_open(name, 8192);
  ASSERT_TRUE(created) << created.error().text;
  created->view.writable_bytes()[10] = std::byte{42};
  auto view = platform::open_readonly(name, 8192);
  ASSERT_TRUE(view) << view.error().text;
  std::vector<std::byte> out(8192);
  // Reads the full 8192 bytes while the file is whole, which shows that the later failure comes
  // from the cut and not from the range.
  ASSERT_TRUE(view->read(0, out));
  EXPECT_EQ(out[10], std::byte{42});

  ASSERT_EQ(::truncate(platform::shared_memory_path(name)->c_str(), 100), 0);
  // current_size() follows the file's present length, while the view still spans the 8192 bytes it
  // was mapped with.
  EXPECT_EQ(view->current_size(), 100u);
  auto cut = view->read(0, out);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::closed);
  EXPECT_EQ(cut.error().text, "shared memory shrank to 100 bytes after it was mapped (8192 bytes)");
  // The loss is judged per range: bytes 0 to 99 still exist and can be read, though the
  // full-length read has just failed. The next read would end at 8000 + 500 = 8500, beyond the
  // 8192-byte view.
  EXPECT_TRUE(view->read(0, std::span<std::byte>(out).first(100)));
  EXPECT_FALSE(view->read(8000, std::span<std::byte>(out).first(500)));  // past the view

  auto event = NamedEvent::create(name);
  ASSERT_TRUE(event) << event.error().text;
  ASSERT_EQ(::truncate((*platform::shared_memory_path(name) + ".event").c_str(), 0), 0);
  // A timeout of 0 keeps the wait from blocking, and the cut must come back as failed, so a caller
  // can tell a lost event from one that is merely not set.
  EXPECT_EQ(event->wait(std::chrono::milliseconds(0)), platform::WaitResult::failed);
  auto set = event->set();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, ErrorKind::closed);
}

}  // namespace

namespace {

// Every way a reader touches an object in place, each done after the object's file was cut to 0
// bytes under the mapping: none may fault, and each reports the object lost.
struct CutShortTouch {
  // Test label, printed by PrintTo when a case fails.
  const char* what;
  bool event_file;  // the event's word file is cut, else the mapping's
  // Touches the object named `name` (created 4096 bytes long, its event beside it) through views
  // opened before the cut; returns what the reader would go on with: false when it saw the loss.
  bool (*touch)(const std::string& name, const std::function<void()>& cut);
};

void PrintTo(const CutShortTouch& c, std::ostream* os) { *os << c.what; }

class CutShortUnderAView : public ::testing::TestWithParam<CutShortTouch> {
 protected:
  void TearDown() override {
    (void)platform::remove_shared_memory(name);
    (void)platform::remove_named_event(name);
  }
  std::string name = test_kit::unique_name("LMU_Data");
};

// ASSERT needs a function returning void. If the truncate fails, only this function is left and
// the touch carries on, but the test is already marked as failed.
void cut_to_zero(const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 0), 0) << file; }

// The mapping and the event file both exist before the touch runs, and the touch decides when to
// cut, so it can open its own view first. The event handle made here is a temporary; its file
// stays for NamedEvent::open to find.
TEST_P(CutShortUnderAView, TouchReportsTheLossInsteadOfFaulting) {
  auto created = platform::create_or_open(name, 4096);
  ASSERT_TRUE(created) << created.error().text;
  ASSERT_TRUE(NamedEvent::create(name));
  const std::string file =
      *platform::shared_memory_path(name) + (GetParam().event_file ? ".event" : "");
  EXPECT_FALSE(GetParam().touch(name, [&] { cut_to_zero(file); }));
}

INSTANTIATE_TEST_SUITE_P(
    Touches, CutShortUnderAView,
    ::testing::Values(CutShortTouch{"read-only byte", false,
                                    [](const std::string& n, const std::function<void()>& cut) {
                                      auto view = platform::open_readonly(n, 4096);
                                      // A failed open returns true, the failing answer, so a case
                                      // cannot pass without having touched anything.
                                      if (!view) return true;
                                      cut();
                                      // The volatile read forces a real load from the mapping
                                      // after the cut; the compiler could otherwise reuse, move or
                                      // drop it.
                                      const auto byte = *static_cast<const volatile std::byte*>(
                                          view->data() + 3000);
                                      // Passing takes both: the lost page reads as zero, and the
                                      // view says it is lost. The zero alone would look like valid
                                      // data.
                                      return byte != std::byte{0} || !view->lost();
                                    }},
                      CutShortTouch{"word load", false,
                                    [](const std::string& n, const std::function<void()>& cut) {
                                      auto view = platform::open_readonly(n, 4096);
                                      if (!view) return true;
                                      cut();
                                      // The operands run left to right, so the word is loaded
                                      // before lost() is asked, which is what gives the view a
                                      // loss to notice.
                                      return platform::load_word(*view, 8) != 0 || !view->lost();
                                    }},
                      CutShortTouch{"interlocked compare-exchange", false,
                                    [](const std::string& n, const std::function<void()>& cut) {
                                      auto view = platform::create_or_open(n, 4096);
                                      if (!view) return true;
                                      // The word is taken before the cut, from a writable view,
                                      // because the two operations after it write to the mapping.
                                      // Their results are ignored; what counts is that they return
                                      // and that the view then reports the loss.
                                      auto word = platform::interlocked_word(view->view, 4);
                                      cut();
                                      (void)word->compare_exchange(0, 1);
                                      (void)word->increment();
                                      return !view->view.lost();
                                    }},
                      CutShortTouch{"event wait", true,
                                    [](const std::string& n, const std::function<void()>& cut) {
                                      auto event = NamedEvent::open(n);
                                      if (!event) return true;
                                      cut();
                                      // The wait runs first and must fail; only then is lost()
                                      // asked. Either one missing gives true and fails the case.
                                      return event->wait(std::chrono::milliseconds(0)) !=
                                                 platform::WaitResult::failed ||
                                             !event->lost();
                                    }},
                      CutShortTouch{"event set", true,
                                    [](const std::string& n, const std::function<void()>& cut) {
                                      auto event = NamedEvent::open(n);
                                      if (!event) return true;
                                      cut();
                                      auto set = event->set();
                                      // A set that claims success counts as a failure here, and so
                                      // does an error of a kind other than closed.
                                      return set || set.error().kind != ErrorKind::closed;
                                    }}));

// The guard keeps its hands off faults that are not its own: a mapping made elsewhere in the
// process still ends it, through whatever handled SIGBUS before the guard (the default action, or
// a sanitizer's report).
TEST(FaultGuard, OtherMappingsStillFault) {
  // Made before the fork, so a SIGBUS handler installed along with a mapping is inherited by the
  // child.
  ASSERT_TRUE(platform::create_or_open(test_kit::unique_name("pf_guard_on"), 64));
  test_kit::Forked child([](const test_kit::Forked::Channel&) {
    const std::string file =
        (std::filesystem::temp_directory_path() / test_kit::unique_name("pf-unguarded")).string();
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) return 2;
    // Mapped with mmap directly, so the platform code has no record of this range.
    auto* bytes = static_cast<volatile char*>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::unlink(file.c_str());
    // The file's name is already gone, but the descriptor can still cut it. With length 0 the page
    // has nothing behind it, so the write to byte 100 raises SIGBUS, and the return of 0 is
    // reached only if that fault was swallowed.
    if (::ftruncate(fd, 0) != 0) return 3;
    bytes[100] = 1;
    return 0;
  });
  const int status = child.wait();
  // A status of 0 would mean the child got past the faulting write and returned normally.
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
}

}  // namespace
