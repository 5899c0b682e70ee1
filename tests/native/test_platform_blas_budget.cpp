// The budget of what calls into the BLAS library may map, against the
// library's own mappings; and dense storage that stays whole when a resize
// cannot allocate.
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
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/gate_matrices.h"
#include "platform/blas.h"
#include "platform/blas_budget.h"
#include "platform/memory.h"

// A resize far beyond any memory must fail as an allocation, not end the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace velorin::platform {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

BlasFootprint Footprint() {
  BlasFootprint footprint;
  footprint.buffer = 32 * kMiB;
  footprint.stack = 8 * kMiB;
  footprint.job_table = 1 * kMiB;
  footprint.margin = 4 * kMiB;
  return footprint;
}

TEST(BlasBudget, AFirstCallerPaysForItsBufferAndLaterOnesOnTheirOwn) {
  BlasBudget budget(Footprint());
  EXPECT_EQ(budget.NewBytes(1, 1), 32 * kMiB);
  EXPECT_EQ(budget.Grant(1, 1, 36 * kMiB - 1), 0);  // the margin is not there
  EXPECT_EQ(budget.Grant(1, 1, 36 * kMiB), 1);
  // Granted is not made: until the library has made it, it is still to pay.
  EXPECT_EQ(budget.NewBuffers(1, 1), 1u);
  budget.Made(1);
  EXPECT_EQ(budget.FreeCallerBuffers(), 1u);
  EXPECT_EQ(budget.NewBytes(1, 1), 0u);
  // A second thread inside at the same time needs a buffer of its own.
  EXPECT_EQ(budget.NewBytes(2, 1), 32 * kMiB);
  EXPECT_EQ(budget.Grant(2, 1, 0), 0);
  EXPECT_EQ(budget.Grant(2, 1, 100 * kMiB), 1);
  budget.Made(budget.NewBuffers(2, 1));
  EXPECT_EQ(budget.NewBytes(2, 1), 0u);
  EXPECT_EQ(budget.FreeCallerBuffers(), 2u);
}

TEST(BlasBudget, BuffersCountedWithoutALimitAreForgottenOnceOneComes) {
  BlasBudget budget(Footprint());
  budget.Made(1);
  // Without a limit, what calls side by side may make counts as made.
  budget.MayHaveMade(budget.NewBuffers(3, 1));
  EXPECT_EQ(budget.FreeCallerBuffers(), 3u);
  EXPECT_EQ(budget.NewBytes(3, 1), 0u);
  // Under a limit only the buffer seen made counts: two callers more pay.
  budget.KeepKnown();
  EXPECT_EQ(budget.FreeCallerBuffers(), 1u);
  EXPECT_EQ(budget.NewBytes(3, 1), 2 * 32 * kMiB);
}

TEST(BlasBudget, MoreThreadsPayForStacksBuffersAndTheJobTable) {
  BlasBudget budget(Footprint());
  ASSERT_EQ(budget.Grant(1, 1, 1000 * kMiB), 1);
  budget.Made(1);
  // Three pool threads: their stacks and buffers, and the call's job table.
  EXPECT_EQ(budget.NewBytes(1, 4), 3 * 8 * kMiB + 3 * 32 * kMiB + 1 * kMiB);
  EXPECT_EQ(budget.Grant(1, 4, 1000 * kMiB), 4);
  budget.Made(budget.NewBuffers(1, 4));
  // The pool is there now: only the job table, each call.
  EXPECT_EQ(budget.NewBytes(1, 4), 1 * kMiB);
  EXPECT_EQ(budget.NewBytes(1, 2), 1 * kMiB);
  // Pool threads may hold buffers while another caller runs on one thread.
  EXPECT_EQ(budget.FreeCallerBuffers(), 1u);
  EXPECT_EQ(budget.NewBytes(2, 1), 32 * kMiB);
}

TEST(BlasBudget, WhatDoesNotFitGetsFewerThreadsOrNone) {
  BlasBudget budget(Footprint());
  ASSERT_EQ(budget.Grant(1, 1, 1000 * kMiB), 1);
  budget.Made(1);
  // Room for one more pool thread with its buffer, not for three: more
  // threads take no more than half of what is left.
  EXPECT_EQ(budget.Grant(1, 4, 2 * (40 * kMiB + 1 * kMiB + 4 * kMiB)), 2);
  EXPECT_EQ(budget.NewBytes(1, 2), 32 * kMiB + 1 * kMiB);  // its buffer is not made yet
  budget.Made(1);
  EXPECT_EQ(budget.NewBytes(1, 2), 1 * kMiB);
  // A one-thread call that needs nothing new goes on whatever the headroom.
  EXPECT_EQ(budget.Grant(1, 1, 0), 1);
  // With no room for the job table, a two-thread call runs on one.
  EXPECT_EQ(budget.Grant(1, 2, 9 * kMiB), 1);
  EXPECT_EQ(budget.Grant(1, 2, 10 * kMiB), 2);
}

TEST(BlasBudget, AForkedChildPaysForAllItsPoolStacksAgainAndForgetsTheParentsCalls) {
  BlasBudget budget(Footprint());
  ASSERT_EQ(budget.Grant(1, 4, 1000 * kMiB), 4);
  budget.Made(budget.NewBuffers(1, 4));
  uint64_t most = 0;
  ASSERT_EQ(budget.GrantBeside(1, uint64_t{64} << 30, most), 1);
  budget.Forked();
  EXPECT_EQ(budget.Reserved(), 0u);
  // The library starts its whole pool again, however few threads are asked.
  EXPECT_EQ(budget.NewBytes(1, 2), 3 * 8 * kMiB + 1 * kMiB);
  EXPECT_EQ(budget.NewBytes(1, 1), 0u);
}

TEST(BlasBudget, FarFromTheLimitCallsGoBesideEachOtherEachCountedAtItsMost) {
  BlasBudget budget(Footprint());
  // The buffers the library has made lower nothing: beside others, no call
  // can tell which of them it finds free.
  budget.Made(8);
  const uint64_t headroom = uint64_t{64} << 30;
  std::vector<uint64_t> counted;
  for (int k = 0; k < 6; ++k) {
    uint64_t most = 0;
    ASSERT_EQ(budget.GrantBeside(1, headroom, most), 1);
    EXPECT_EQ(most, 32 * kMiB + 4 * kMiB);  // its buffer and the margin
    counted.push_back(most);
  }
  // On four threads: a buffer each, three new pool stacks, the job table.
  uint64_t wide = 0;
  ASSERT_EQ(budget.GrantBeside(4, headroom, wide), 4);
  EXPECT_EQ(wide, 4 * 32 * kMiB + 3 * 8 * kMiB + 1 * kMiB + 4 * kMiB);
  counted.push_back(wide);
  // The pool is running now: its stacks are not counted again.
  uint64_t again = 0;
  ASSERT_EQ(budget.GrantBeside(4, headroom, again), 4);
  EXPECT_EQ(again, wide - 3 * 8 * kMiB);
  counted.push_back(again);
  uint64_t total = 0;
  for (uint64_t most : counted) total += most;
  EXPECT_EQ(budget.Reserved(), total);
  for (uint64_t most : counted) budget.LeftBeside(most);
  EXPECT_EQ(budget.Reserved(), 0u);
}

TEST(BlasBudget, NearTheLimitCallsBesideOthersGetFewerThreadsThenNone) {
  BlasBudget budget(Footprint());
  const uint64_t one = 32 * kMiB + 4 * kMiB;
  // What all of them may map takes at most half of what is left.
  uint64_t first = 0, second = 0, third = 0;
  ASSERT_EQ(budget.GrantBeside(1, 4 * one, first), 1);
  ASSERT_EQ(budget.GrantBeside(1, 4 * one, second), 1);
  EXPECT_EQ(budget.GrantBeside(1, 4 * one, third), 0);
  EXPECT_EQ(budget.Reserved(), 2 * one);  // a refusal counts nothing
  budget.LeftBeside(first);
  EXPECT_EQ(budget.GrantBeside(1, 4 * one, third), 1);
  budget.LeftBeside(second);
  budget.LeftBeside(third);
  // Room for a call on two threads (its stack, job table and buffers), not four.
  const uint64_t two = 2 * 32 * kMiB + 8 * kMiB + 1 * kMiB + 4 * kMiB;
  uint64_t most = 0;
  EXPECT_EQ(budget.GrantBeside(4, 2 * two, most), 2);
  EXPECT_EQ(most, two);
  budget.LeftBeside(most);
  EXPECT_EQ(budget.GrantBeside(1, 2 * one - 1, most), 0);
}

TEST(BlasBudget, FiguresBeyondSixtyFourBitsNeverFit) {
  BlasFootprint footprint = Footprint();
  footprint.buffer = UINT64_MAX / 2;
  BlasBudget budget(footprint);
  EXPECT_EQ(budget.NewBytes(3, 1), UINT64_MAX);
  EXPECT_EQ(budget.Grant(3, 1, UINT64_MAX - 1), 0);
  uint64_t most = 0;
  EXPECT_EQ(budget.GrantBeside(1, UINT64_MAX, most), 0);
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
  // Room for one buffer and its margin twice over, not for two: the second
  // waits for the first.
  EXPECT_FALSE(SecondCallerGoesInBesideTheFirst(100 * kMiB, std::chrono::milliseconds(300)));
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
  // margin covers them.
  BlasBudget budget(BlasCallFootprint());
  EXPECT_LE(after - before, budget.NewBytes(kCallers, 1) + BlasCallFootprint().margin)
      << (after - before) / kMiB << " MiB";
  // No budget blindly large either: each caller took a buffer of its own.
  EXPECT_GE(after - before, (kCallers - 1) * kBlasBufferBytes);
}

TEST(BlasFootprintOfTheLoadedLibrary, AGrownPoolMapsNoMoreThanItsBudget) {
  ASSERT_NE(Blas(), nullptr);
  const Product product(512);
  product.Run();  // this thread's buffer, counted by the test above
  BlasBudget budget(BlasCallFootprint());
  ASSERT_EQ(budget.Grant(1, 1, 0), 0);  // the first buffer is not free
  ASSERT_EQ(budget.Grant(1, 1, UINT64_MAX), 1);
  budget.Made(1);
  const uint64_t predicted = budget.NewBytes(1, 4);
  const uint64_t before = MappedBytes();
  SetBlasThreads(4);
  product.Run();
  const uint64_t after = MappedBytes();
  SetBlasThreads(1);
  EXPECT_LE(after - before, predicted + BlasCallFootprint().margin)
      << (after - before) / kMiB << " MiB";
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
