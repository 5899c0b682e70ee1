// Where a limit on tasks refuses new threads, a loop runs on the threads
// that can start and a BLAS call on the pool the library can start, both
// right; none ends the process or waits for ever for a thread that never
// started. Once the limit is lifted, the teams are as wide as before. This
// program's pthread_create stands in for the limit, for every library it
// loads; each case runs in a child of fork with an alarm.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/blas.h"
#include "platform/parallel.h"
#include "platform/threads.h"

namespace {

// -1: no limit; else how many threads started since it was set may run.
std::atomic<int> gSpare{-1};
std::atomic<int> gLive{0};

struct Start {
  void* (*routine)(void*);
  void* argument;
  bool counted;
};

void* Begin(void* data) {
  const Start start = *static_cast<Start*>(data);
  delete static_cast<Start*>(data);
  void* result = start.routine(start.argument);
  if (start.counted) --gLive;
  return result;
}

void Limit(int spare) {
  gLive.store(0);
  gSpare.store(spare);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const int spare = gSpare.load();
  const bool counted = spare >= 0;
  if (counted && gLive.fetch_add(1) >= spare) {
    --gLive;
    return EAGAIN;
  }
  auto* start = new Start{routine, argument, counted};
  const int status = real(thread, attr, Begin, start);
  if (status != 0) {
    if (counted) --gLive;
    delete start;
  }
  return status;
}

namespace velorin::platform {
namespace {

// Whether `check` holds in a child of fork that ends within its alarm.
bool HoldsInAChild(const std::function<bool()>& check) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a child that hangs ends here
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr int64_t kItems = 3000;
constexpr int kWidth = 8;

// A loop of kItems items on kWidth threads at most, on a thread that never
// started one: whether every item ran once, and on how many threads.
bool LoopOnAFreshThread(size_t& threads) {
  std::vector<std::atomic<int>> runs(kItems);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::thread([&] {
    ParallelFor(kWidth, kItems, Schedule::kDynamic, 16, [&](int64_t item, int) {
      ++runs[static_cast<size_t>(item)];
      const std::lock_guard<std::mutex> lock(mutex);
      seen.insert(std::this_thread::get_id());
      // Long enough for every thread of the team to take a share.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    });
  }).join();
  threads = seen.size();
  for (const auto& count : runs) {
    if (count.load() != 1) return false;
  }
  return true;
}

TEST(ThreadCap, ALoopRunsOnTheThreadsThatCanStartAndWidensOnceTheCapIsLifted) {
  for (const int spare : {1, 2, 3, 5}) {
    EXPECT_TRUE(HoldsInAChild([spare] {
      size_t threads = 0;
      // The loop's thread takes one of them, its helpers the others.
      Limit(spare);
      if (!LoopOnAFreshThread(threads) || threads > static_cast<size_t>(spare)) return false;
      if (threads != static_cast<size_t>(std::min(spare, kWidth))) return false;
      Limit(-1);
      // The threads not had are tried again a moment later.
      for (int attempt = 0; attempt < 40; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!LoopOnAFreshThread(threads)) return false;
        if (threads == static_cast<size_t>(kWidth)) return true;
      }
      return false;
    })) << spare << " to spare";
  }
}

// A product of complex matrices of kRows rows on up to kWidth of the
// library's threads, against Eigen's.
constexpr int kRows = 400;

bool ProductIsRight() {
  const BlasLibrary* blas = Blas();
  if (blas == nullptr) return false;
  const Eigen::MatrixXcd a = Eigen::MatrixXcd::Random(kRows, kRows);
  const Eigen::MatrixXcd b = Eigen::MatrixXcd::Random(kRows, kRows);
  Eigen::MatrixXcd c = Eigen::MatrixXcd::Zero(kRows, kRows);
  const BlasComplex one(1.0, 0.0);
  const BlasComplex zero(0.0, 0.0);
  {
    const BlasEntry entry(kWidth);
    blas->zgemm(kBlasColumnMajor, kBlasNoTrans, kBlasNoTrans, kRows, kRows, kRows, &one,
                a.data(), kRows, b.data(), kRows, &zero, c.data(), kRows);
  }
  const Eigen::MatrixXcd expected = a * b;
  return (c - expected).cwiseAbs().maxCoeff() <= 1e-9 * kRows;
}

// The library starts its pool's threads as its thread count grows, and
// hands a share to each one it tried to start: one it could not start is
// waited for for ever.
TEST(ThreadCap, ABlasCallRunsOnThePoolTheLibraryCanStart) {
  for (const int spare : {0, 1, 3}) {
    EXPECT_TRUE(HoldsInAChild([spare] {
      Limit(spare);
      if (!ProductIsRight()) return false;
      Limit(-1);
      return ProductIsRight();
    })) << spare << " to spare";
  }
}

}  // namespace
}  // namespace velorin::platform
