// Copying the Le Mans Ultimate region under the game's interlocked lock, next to a plain memcpy of
// the same bytes measured in the same run. Counter "ratio" = locked / plain; the goal is <= 1.5.
// One scan of the process list, next to a walk of /proc that reads one small file per process.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/process_list.hpp"
#include "platform/shared_memory.hpp"
#include "test_kit/shared_memory_publisher.hpp"

namespace {

// Each benchmark here times both sides inside one iteration and divides the summed times, so a
// slow moment on the machine can fall on either side. The two copy benchmarks build an Objects,
// which publishes a mapping and a lock and opens both again as a reader; they differ in whether
// the destination is reused or allocated for each copy. The process benchmark needs no such setup.
// This size is the mapping length, the view length and the copy length, so the three change
// together.
constexpr std::size_t kRegion = 324'820;

// Members are destroyed in reverse order of declaration: the reader's lock and view go first, then
// the publisher that created what they opened. Keep `publisher` above both.
struct Objects {
  Objects()
      : data(test_kit::unique_name("LMU_Data_bench")),
        lock_map(test_kit::unique_name("LMU_SharedMemoryLockData_bench")),
        lock_event(test_kit::unique_name("LMU_SharedMemoryLockEvent_bench")) {
    auto bytes = publisher.add_mapping(data, kRegion);
    if (bytes) {
      // Writing every byte touches all the source pages before anything is timed. The product is
      // cut to its low eight bits: i = 9 gives 279, stored as 23.
      for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = std::byte(i * 31);
    }
    (void)publisher.add_lock(lock_map, lock_event);
    view = std::move(*platform::open_readonly(data, kRegion));
    reader_lock.emplace(std::move(*test_kit::GameLock::open(lock_map, lock_event)));
  }
  std::string data, lock_map, lock_event;
  test_kit::Publisher publisher;
  platform::SharedMemory view;
  std::optional<test_kit::GameLock> reader_lock;
};

using Clock = std::chrono::steady_clock;

void BM_LockedCopyVsMemcpy(benchmark::State& state) {
  Objects objects;
  if (!objects.view.valid()) {
    state.SkipWithError("shared memory unavailable");
    return;
  }
  // Both destinations are allocated once, outside the loop, so allocation stays out of the times
  // and only the first iteration writes to untouched buffers.
  auto locked_dst = std::make_unique_for_overwrite<std::byte[]>(kRegion);
  auto plain_dst = std::make_unique_for_overwrite<std::byte[]>(kRegion);
  Clock::duration locked{}, plain{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!objects.reader_lock->acquire()) state.SkipWithError("lock not obtained");
    std::memcpy(locked_dst.get(), objects.view.data(), kRegion);
    objects.reader_lock->release();
    // Nothing reads the copied bytes, so the pointer is made to escape and memory is declared
    // clobbered; without this the compiler could drop the copy.
    benchmark::DoNotOptimize(locked_dst.get());
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    std::memcpy(plain_dst.get(), objects.view.data(), kRegion);
    benchmark::DoNotOptimize(plain_dst.get());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    locked += t1 - t0;
    plain += t2 - t1;
  }
  // Two copies of the region per iteration, 649,640 bytes. The reported throughput therefore mixes
  // the locked and the plain copy.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kRegion);
  state.counters["locked_us"] = benchmark::Counter(
      std::chrono::duration<double, std::micro>(locked).count() / state.iterations());
  state.counters["memcpy_us"] = benchmark::Counter(
      std::chrono::duration<double, std::micro>(plain).count() / state.iterations());
  // The cast comes before the division, since whole ticks would truncate: 45 against 30 gives 1.5,
  // not 1. A zero plain time reports 0 instead of dividing by it.
  state.counters["ratio"] =
      plain.count() > 0 ? static_cast<double>(locked.count()) / plain.count() : 0.0;
}
BENCHMARK(BM_LockedCopyVsMemcpy);

// The reader's real shape: each snapshot goes into a fresh buffer.
void BM_LockedSnapshotVsMemcpy(benchmark::State& state) {
  Objects objects;
  if (!objects.view.valid()) {
    state.SkipWithError("shared memory unavailable");
    return;
  }
  Clock::duration locked{}, plain{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Allocation happens after t0, and the plain side does the same after t1, so both times carry
    // the cost of a fresh buffer and the lock is a smaller part of the ratio.
    auto snapshot = std::make_unique_for_overwrite<std::byte[]>(kRegion);
    if (!objects.reader_lock->acquire()) state.SkipWithError("lock not obtained");
    std::memcpy(snapshot.get(), objects.view.data(), kRegion);
    objects.reader_lock->release();
    benchmark::DoNotOptimize(snapshot.get());
    // Freed before t1 is taken, which charges the release of this buffer to the locked side and
    // not to the reference.
    snapshot.reset();
    const auto t1 = Clock::now();
    auto reference = std::make_unique_for_overwrite<std::byte[]>(kRegion);
    std::memcpy(reference.get(), objects.view.data(), kRegion);
    benchmark::DoNotOptimize(reference.get());
    reference.reset();
    const auto t2 = Clock::now();
    locked += t1 - t0;
    plain += t2 - t1;
  }
  state.counters["ratio"] =
      plain.count() > 0 ? static_cast<double>(locked.count()) / plain.count() : 0.0;
}
BENCHMARK(BM_LockedSnapshotVsMemcpy);

// The reference: list /proc and read each process's stat file once (open, one read, close), the
// least any scan that looks at every process does. Returns the number of files read.
std::size_t read_every_stat_file() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  // Borrowed from `dir` and closed by closedir, so it must not be closed separately. It lets
  // openat take paths relative to /proc.
  const int dir_fd = ::dirfd(dir);
  std::size_t files = 0;
  std::array<char, 1024> buf;
  // Room for the longest entry name plus "/stat" and its terminator, which need five and one
  // bytes.
  std::array<char, sizeof(dirent::d_name) + 8> path;
  while (dirent* entry = ::readdir(dir)) {
    // Process directories are named by number and never start with 0, so the first character is
    // enough to pass "1234" and drop ".", "self" or "meminfo".
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path.data(), path.size(), "%s/stat", entry->d_name);
    const int fd = ::openat(dir_fd, path.data(), O_RDONLY | O_CLOEXEC);
    // A process can exit between readdir and openat; its entry is then passed over and not
    // counted.
    if (fd < 0) continue;
    if (::read(fd, buf.data(), buf.size()) > 0) ++files;
    ::close(fd);
  }
  ::closedir(dir);
  benchmark::DoNotOptimize(buf.data());
  return files;
}

// Counter "ratio" = scan / reference; "processes" = entries one scan returned.
void BM_ProcessListScanVsStatWalk(benchmark::State& state) {
  Clock::duration scan{}, reference{};
  std::size_t processes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto list = platform::list_processes();
    const auto t1 = Clock::now();
    const std::size_t files = read_every_stat_file();
    const auto t2 = Clock::now();
    // Checked after t2, so the check is in neither time, and before `list` is dereferenced below.
    if (!list) {
      state.SkipWithError("could not list processes");
      return;
    }
    // Overwritten each round: the counter shows the size of the last scan, not a mean.
    processes = list->size();
    benchmark::DoNotOptimize(files);
    scan += t1 - t0;
    reference += t2 - t1;
  }
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["scan_us"] = benchmark::Counter(
      std::chrono::duration<double, std::micro>(scan).count() / state.iterations());
  state.counters["stat_walk_us"] = benchmark::Counter(
      std::chrono::duration<double, std::micro>(reference).count() / state.iterations());
  state.counters["ratio"] =
      reference.count() > 0 ? static_cast<double>(scan.count()) / reference.count() : 0.0;
}
BENCHMARK(BM_ProcessListScanVsStatWalk);

}  // namespace
