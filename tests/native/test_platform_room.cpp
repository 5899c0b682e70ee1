// The ledger of the room under the limits on mappings, and what calls into
// the BLAS library claim of it against the library's own mappings; and dense
// storage that stays whole when a resize cannot allocate.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/gate_matrices.h"
#include "platform/blas.h"
#include "platform/memory.h"
#include "platform/room.h"
#include "platform/threads.h"

// A resize far beyond any memory must fail as an allocation, not end the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace velorin::platform {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(BlasCallBytes, ABufferForEachThreadButALoneCallersNewStacksAndTheJobTable) {
  const uint64_t buffer = kBlasBufferBytes;
  const uint64_t stack = ThreadStackBytes();
  const uint64_t small = 4 * kMiB;
  struct Case {
    int threads, running, pool;
    bool alone;
    uint64_t bytes;
  };
  const Case cases[] = {
      {1, 1, 1, true, small},  // the buffer it keeps
      {1, 1, 1, false, buffer + small},
      {1, 4, 4, false, buffer + small},  // idle pool threads cost nothing
      {4, 1, 1, true, 3 * buffer + 3 * stack + kMiB + small},
      {4, 4, 4, false, 4 * buffer + kMiB + small},  // the pool is running
      {2, 1, 4, true, buffer + 3 * stack + kMiB + small},  // stopped at a fork: all restart
      {6, 4, 4, false, 6 * buffer + 2 * stack + kMiB + small},
      {0, 1, 1, false, buffer + small},  // at least one thread
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlasCallBytes(c.threads, c.running, c.pool, c.alone), c.bytes)
        << c.threads << " " << c.running << " " << c.pool << " " << c.alone;
  }
}

// Field `index` of /proc/self/statm in bytes: 0 all mappings, 5 the private
// writable ones (what RLIMIT_DATA counts) with the stack.
uint64_t StatmBytes(int index) {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  for (int i = 0; i <= index; ++i) statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t MappedBytes() { return StatmBytes(0); }
uint64_t DataBytes() { return StatmBytes(5); }

struct Product {
  explicit Product(int n) : n(n), a(n * n, {0.5, 0.1}), b(n * n, {0.25, -0.2}), c(n * n) {}
  void Run() const {
    const std::complex<double> one(1.0, 0.0), zero(0.0, 0.0);
    Blas()->zgemm(kBlasColumnMajor, kBlasNoTrans, kBlasNoTrans, n, n, n, &one, a.data(), n,
                  b.data(), n, &zero, const_cast<std::complex<double>*>(c.data()), n);
  }
  int n;
  std::vector<std::complex<double>> a, b, c;
};

// Sets the address-space limit `above` bytes beyond what the process maps
// now (which, under the sanitizers, holds their reserved shadow), and puts
// back the one before.
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(uint64_t above) {
    EXPECT_EQ(getrlimit(RLIMIT_AS, &saved_), 0);
    rlimit limit = saved_;
    limit.rlim_cur = MappedBytes() + above;
    EXPECT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  rlimit saved_{};
};

// Whether, under a limit `above` bytes beyond what the process maps, a
// second caller gets into the library within `patience` while a first one
// stays inside. The second gets in once the first has left, in any case.
bool SecondCallerGoesInBesideTheFirst(uint64_t above, std::chrono::milliseconds patience) {
  std::atomic<bool> go{false}, first_in{false}, second_in{false}, leave{false};
  // Started before the limit: their stacks are not what it is about.
  std::thread first([&] {
    while (!go) std::this_thread::yield();
    const BlasEntry entry(1);
    first_in = true;
    while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::thread second([&] {
    while (!first_in) std::this_thread::yield();
    const BlasEntry entry(1);
    second_in = true;
  });
  bool beside = false;
  {
    const AddressSpaceLimit limit(above);
    go = true;
    while (!first_in) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!second_in && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    beside = second_in;
    leave = true;
    first.join();
    second.join();
  }
  EXPECT_TRUE(second_in);
  return beside;
}

TEST(BlasEntryUnderALimit, CallersGoInSideBySideOnlyFarFromTheLimit) {
  ASSERT_NE(Blas(), nullptr);
  // A limit far beyond what any call maps, as a batch system's `ulimit -v`.
  EXPECT_TRUE(SecondCallerGoesInBesideTheFirst(uint64_t{64} << 30, std::chrono::seconds(30)));
  // Room for the first caller, which has the buffer made at load, not for a
  // second buffer beside it: the second waits for the first.
  EXPECT_FALSE(SecondCallerGoesInBesideTheFirst(30 * kMiB, std::chrono::milliseconds(300)));
}

// What the library maps for callers inside it at once: the threads exist
// (their stacks and heaps mapped) before the count starts, and are still
// there when it ends. The library keeps what it mapped.
TEST(BlasFootprintOfTheLoadedLibrary, ConcurrentCallersMapNoMoreThanTheirBuffers) {
  ASSERT_NE(Blas(), nullptr);
  SetBlasThreads(1);
  constexpr int kCallers = 3;
  const Product product(384);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  std::atomic<bool> leave{false};
  std::vector<std::thread> threads;
  for (int k = 0; k < kCallers; ++k) {
    threads.emplace_back([&] {
      PrepareThreadForScarceMemory();  // this thread's heap, before the count
      ++ready;
      while (!go) std::this_thread::yield();
      product.Run();
      ++done;
      while (!leave) std::this_thread::yield();
    });
  }
  while (ready < kCallers) std::this_thread::yield();
  const uint64_t before = MappedBytes();
  go = true;
  while (done < kCallers) std::this_thread::yield();
  const uint64_t after = MappedBytes();
  leave = true;
  for (std::thread& thread : threads) thread.join();
  // Beside the buffers the library makes small allocations of its own: the
  // claims cover them.
  EXPECT_LE(after - before, kCallers * BlasCallBytes(1, 1, 1, false))
      << (after - before) / kMiB << " MiB";
  // No budget blindly large either: each caller took a buffer of its own.
  EXPECT_GE(after - before, (kCallers - 1) * kBlasBufferBytes);
}

TEST(BlasFootprintOfTheLoadedLibrary, AGrownPoolMapsNoMoreThanItsBudget) {
  ASSERT_NE(Blas(), nullptr);
  const Product product(512);
  product.Run();  // a lone caller's buffer, made at load
  const uint64_t predicted = BlasCallBytes(4, 1, 1, true);
  const uint64_t before = MappedBytes();
  SetBlasThreads(4);
  product.Run();
  const uint64_t after = MappedBytes();
  SetBlasThreads(1);
  EXPECT_LE(after - before, predicted) << (after - before) / kMiB << " MiB";
}

// The room left is the smaller of what each limit on mappings leaves: the
// data limit counts the private writable mappings, which every buffer and
// thread stack is.
TEST(MappingHeadroom, EachLimitOnMappingsCounts) {
  rlimit saved_as{}, saved_data{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved_as), 0);
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved_data), 0);
  if (saved_as.rlim_cur == RLIM_INFINITY && saved_data.rlim_cur == RLIM_INFINITY) {
    EXPECT_FALSE(MappingLimited());
    EXPECT_EQ(MappingHeadroom(), UINT64_MAX);
  }
  rlimit limit = saved_data;
  limit.rlim_cur = DataBytes() + 64 * kMiB;
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &limit), 0);
  const uint64_t room = MappingHeadroom();
  const bool limited = MappingLimited();
  setrlimit(RLIMIT_DATA, &saved_data);
  EXPECT_TRUE(limited);
  EXPECT_LE(room, 64 * kMiB);
  EXPECT_GE(room, 60 * kMiB);
}

// Sets the data limit `above` bytes beyond what the process maps now, and
// puts back the one before.
class DataLimit {
 public:
  explicit DataLimit(uint64_t above) {
    EXPECT_EQ(getrlimit(RLIMIT_DATA, &saved_), 0);
    rlimit limit = saved_;
    limit.rlim_cur = DataBytes() + above;
    EXPECT_EQ(setrlimit(RLIMIT_DATA, &limit), 0);
  }
  ~DataLimit() { setrlimit(RLIMIT_DATA, &saved_); }
  DataLimit(const DataLimit&) = delete;
  DataLimit& operator=(const DataLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST(RoomLedger, ClaimsCountAsTakenUntilTheyEnd) {
  {
    // No limit: everything fits, and nothing is claimed.
    RoomClaim claim;
    if (!MappingLimited()) {
      EXPECT_EQ(ClaimRoom(5, uint64_t{1} << 62, claim), 5u);
      EXPECT_EQ(claim.bytes(), 0u);
    }
  }
  const DataLimit limit(256 * kMiB);
  const uint64_t room = MappingHeadroom();
  ASSERT_GE(room, 250 * kMiB);
  RoomClaim three;
  EXPECT_EQ(ClaimRoom(3, 32 * kMiB, three), 3u);
  EXPECT_EQ(three.bytes(), 96 * kMiB);
  EXPECT_TRUE(RoomClaimed());
  EXPECT_NEAR(static_cast<double>(MappingHeadroom()), static_cast<double>(room - 96 * kMiB),
              2.0 * kMiB);
  {
    // The rest, each unit leaving as much again beside it, and some in all.
    RoomClaim more;
    const uint64_t count = ClaimRoom(100, 8 * kMiB, more, 8 * kMiB, 16 * kMiB);
    EXPECT_NEAR(static_cast<double>(count), (room - 112.0 * kMiB) / (16.0 * kMiB), 1.0);
    RoomClaim moved = std::move(more);
    EXPECT_EQ(more.bytes(), 0u);
    EXPECT_EQ(moved.bytes(), count * 8 * kMiB);
    RoomClaim none;
    EXPECT_EQ(ClaimRoom(1, room, none), 0u);  // a refusal claims nothing
    EXPECT_EQ(none.bytes(), 0u);
  }
  three.Release();
  EXPECT_FALSE(RoomClaimed());
  EXPECT_NEAR(static_cast<double>(MappingHeadroom()), static_cast<double>(room), 2.0 * kMiB);
}

TEST(RoomLedger, HelpersKeepRoomForTheirWorkFromOtherHelpersOnly) {
  const DataLimit limit(512 * kMiB);
  const uint64_t each = ThreadStackBytes() + kMiB;
  RoomClaim first;
  RoomClaim kept;
  const uint64_t started = NewHelperThreadsWithRoom(1000, first, kept);
  ASSERT_GT(started, 4u);
  EXPECT_EQ(first.bytes(), started * each);
  EXPECT_EQ(kept.bytes(), started * kBlasBufferBytes);
  {
    // (Their stacks, claimed, stand for the mapped ones of started threads.)
    // Other helpers find the kept room taken; a thread or a call does not.
    RoomClaim second;
    RoomClaim second_kept;
    EXPECT_LE(NewHelperThreadsWithRoom(1000, second, second_kept), 1u);
    RoomClaim call;
    EXPECT_EQ(ClaimRoom(1, 64 * kMiB, call), 1u);
  }
  first.Release();
  kept.Release();  // the helpers have ended
  RoomClaim again;
  RoomClaim again_kept;
  EXPECT_GE(NewHelperThreadsWithRoom(1000, again, again_kept), started - 1);
}

TEST(RoomLedger, QuickClaimsOnlyFarFromTheLimitAndUnderTheLimitsLastRead) {
  {
    const DataLimit generous(uint64_t{64} << 30);
    static_cast<void>(MappingHeadroom());  // a fresh reading
    const MappingLimits limits = ReadMappingLimits();
    RoomClaim claim;
    EXPECT_TRUE(ClaimRoomQuickly(64 * kMiB, limits, claim));
    EXPECT_EQ(claim.bytes(), 64 * kMiB);
    // More than half the room is never claimed quickly.
    EXPECT_FALSE(ClaimRoomQuickly(uint64_t{40} << 30, limits, claim));
    EXPECT_EQ(claim.bytes(), 64 * kMiB);
  }
  const DataLimit tight(100 * kMiB);
  RoomClaim claim;
  // The limit changed since the last reading: not known to be far.
  EXPECT_FALSE(ClaimRoomQuickly(kMiB, ReadMappingLimits(), claim));
  static_cast<void>(MappingHeadroom());
  EXPECT_FALSE(ClaimRoomQuickly(60 * kMiB, ReadMappingLimits(), claim));
  EXPECT_TRUE(ClaimRoomQuickly(10 * kMiB, ReadMappingLimits(), claim));
}

// The descriptor the ledger reads the mappings through, found among the
// process's own.
int StatmDescriptorNumber() {
  for (int fd = 0; fd < 4096; ++fd) {
    char link[64];
    char target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    const std::string path(target);
    if (path.size() > 6 && path.compare(path.size() - 6, 6, "/statm") == 0) return fd;
  }
  return -1;
}

// Takes every free descriptor under a soft limit of `room` more than the
// highest one open; gives them back when it ends.
class EveryDescriptorTaken {
 public:
  EveryDescriptorTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = 512;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd; (fd = dup(2)) >= 0;) taken_.push_back(fd);
  }
  ~EveryDescriptorTaken() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  void GiveOneBack() {
    close(taken_.back());
    taken_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST(RoomLedger, TheRoomIsReadWithEveryDescriptorTaken) {
  const DataLimit limit(256 * kMiB);
  const EveryDescriptorTaken taken;
  ASSERT_LT(dup(2), 0);
  const uint64_t room = MappingHeadroom();
  EXPECT_GT(room, 200 * kMiB);
  EXPECT_LE(room, 256 * kMiB);
  RoomClaim claim;
  EXPECT_GE(NewThreadsWithRoom(4, claim), 4u);
}

// A child of a fork reads its own mappings, not its parent's; and where the
// descriptor is lost to another file with none free, the room is unknown,
// so none, until a descriptor is free again.
int ReadOwnMappingsThenLoseTheDescriptor() {
  uint64_t all = 0;
  uint64_t before = 0;
  uint64_t after = 0;
  if (!ReadMappedBytes(all, before)) return 1;
  std::vector<char> block(64 * kMiB, 1);
  if (!ReadMappedBytes(all, after) || after < before + 60 * kMiB) return 2;
  const int ours = StatmDescriptorNumber();
  if (ours < 0) return 3;
  rlimit limit{};
  getrlimit(RLIMIT_DATA, &limit);
  limit.rlim_cur = after + 256 * kMiB;
  setrlimit(RLIMIT_DATA, &limit);
  const int other = open("/dev/null", O_RDONLY);
  dup2(other, ours);  // the host closed it and opened another file there
  close(other);
  EveryDescriptorTaken taken;
  RoomClaim claim;
  RoomClaim kept;
  if (MappingHeadroom() != 0 || NewHelperThreadsWithRoom(4, claim, kept) != 0) return 4;
  taken.GiveOneBack();
  if (MappingHeadroom() < 200 * kMiB) return 6;
  return 0;
}

TEST(RoomLedgerDeathTest, AChildReadsItsOwnMappingsAndAnUnknownRoomIsNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        std::exit(ReadOwnMappingsThenLoseTheDescriptor());
      },
      ::testing::ExitedWithCode(0), "");
}

// A host that closes every descriptor, the ledger's among them, and opens
// files of its own: the one under the ledger's old number stays the host's
// in a forked child, which reads its own mappings, and in the parent. The
// host's own statm is the same file as the ledger's.
TEST(RoomLedger, TheHostsFileUnderTheLedgersOldNumberIsLeftAloneInAForkedChild) {
  for (const bool statm : {false, true}) {
    const int number = StatmDescriptorNumber();
    ASSERT_GE(number, 0);
    int host = -1;
    int pipe_ends[2] = {-1, -1};
    if (statm) {
      host = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    } else {
      ASSERT_EQ(pipe(pipe_ends), 0);
      ASSERT_EQ(write(pipe_ends[1], "message", 7), 7);
      host = pipe_ends[0];
    }
    ASSERT_NE(host, number);
    ASSERT_EQ(close(number), 0);
    ASSERT_EQ(dup2(host, number), number);
    close(host);
    ASSERT_EQ(lseek(number, 3, SEEK_SET), statm ? 3 : -1);
    // Whether the host's file is whole: the pipe's message unread, the
    // statm's offset where the host left it.
    const auto whole = [&] {
      if (statm) return lseek(number, 0, SEEK_CUR) == 3;
      char text[8] = {};
      return read(number, text, 7) == 7 && std::string(text) == "message";
    };
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(20);
      uint64_t all = 0;
      uint64_t data = 0;
      const bool own = ReadMappedBytes(all, data) && all > 0;
      _exit(own && whole() ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (statm ? "statm" : "pipe");
    uint64_t all = 0;
    uint64_t data = 0;
    EXPECT_TRUE(ReadMappedBytes(all, data));
    if (statm) {
      EXPECT_TRUE(whole());
    }
    close(number);
    if (pipe_ends[1] >= 0) close(pipe_ends[1]);
  }
}

// Runs `body` in a child process that must end as `ended` says; an alarm
// ends a child that waits instead.
template <class Body, class Predicate>
void ExpectEndWithoutWaiting(Body body, Predicate ended) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        body();
      },
      ended, "");
}

// An exit made inside a call, as the library makes one when a mapping of its
// own fails, waits for no call of its own thread nor for the calls that may
// wait for it: the process ends.
TEST(BlasEntryDeathTest, AnExitInsideACallEndsTheProcess) {
  ASSERT_NE(Blas(), nullptr);
  ExpectEndWithoutWaiting(
      [] {
        const BlasEntry entry(1);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3));
  ExpectEndWithoutWaiting(
      [] {
        std::thread([] {
          const BlasEntry entry(1);
          std::exit(4);
        }).join();
      },
      ::testing::ExitedWithCode(4));
}

TEST(BlasEntryDeathTest, TheLibraryGivingUpEndsTheProcess) {
  ASSERT_NE(Blas(), nullptr);
  // The limits drop below what the process maps once the call is let in:
  // the library's pool cannot map its buffers and it ends the process, on
  // whichever of its threads, while this one waits inside the call.
  ExpectEndWithoutWaiting(
      [] {
        const Product product(512);
        const BlasEntry entry(4);
        rlimit limit{};
        getrlimit(RLIMIT_DATA, &limit);
        limit.rlim_cur = DataBytes();
        setrlimit(RLIMIT_DATA, &limit);
        limit.rlim_cur = MappedBytes();
        setrlimit(RLIMIT_AS, &limit);
        for (int k = 0; k < 8; ++k) product.Run();
        std::exit(5);  // the library had its buffers already
      },
      [](int status) { return WIFEXITED(status); });
}

}  // namespace
}  // namespace velorin::platform

namespace velorin {
namespace {

TEST(WholeResize, AMatrixWhoseResizeCannotAllocateIsLeftEmpty) {
  Matrix m = Matrix::Constant(8, 8, Complex(1.0, 0.0));
  // 2^40 entries: no allocator can give them.
  EXPECT_THROW(m.resize(Eigen::Index{1} << 20, Eigen::Index{1} << 20), std::bad_alloc);
  EXPECT_EQ(m.size(), 0);
  EXPECT_EQ(m.data(), nullptr);
  m.resize(2, 3);  // and usable again
  m.setZero();
  EXPECT_EQ(m.rows(), 2);
  Eigen::VectorXd v = Eigen::VectorXd::Ones(5);
  EXPECT_THROW(v.resize(Eigen::Index{1} << 42), std::bad_alloc);
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.data(), nullptr);
}

}  // namespace
}  // namespace velorin
