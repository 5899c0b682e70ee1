#include "platform/blas.h"
#include "platform/blas_budget.h"
#include "platform/fork.h"
#include "platform/memory.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unwind.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <cblas.h>
#include <lapacke.h>

namespace velorin::platform {

namespace {

// The declarations above must agree with the library's own headers.
static_assert(std::is_same_v<lapack_int, int32_t>, "32-bit LAPACK integers expected");
static_assert(std::is_same_v<blasint, int32_t>, "32-bit BLAS integers expected");
static_assert(std::is_same_v<decltype(&scipy_LAPACKE_zgesdd_work),
                             decltype(std::declval<BlasLibrary>().zgesdd_work)>);
static_assert(std::is_same_v<decltype(&scipy_openblas_set_num_threads),
                             decltype(std::declval<BlasLibrary>().set_num_threads)>);
static_assert(CblasColMajor == kBlasColumnMajor && CblasNoTrans == kBlasNoTrans);

// Sets an environment variable for the lifetime of the object, then puts back
// what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* previous = std::getenv(name);
    had_ = previous != nullptr;
    if (had_) saved_ = previous;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_, saved_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// The environment the library loads in: its pool limited to the calling
// thread, since OpenBLAS reads its thread count from the environment once,
// while it loads, and a larger pool would spin on every core for a while
// after the load. Its threads also wait for new work a shorter while (2^24
// cycles, a few milliseconds, instead of 2^28) before they sleep: long enough
// to bridge the gaps between the library calls inside one decomposition
// (shorter waits made two threads slower than one), short enough not to hold
// cores long after it.
struct LoadEnvironment {
  ScopedVariable threads{"OPENBLAS_NUM_THREADS", "1"};
  ScopedVariable timeout{"OPENBLAS_THREAD_TIMEOUT", "24"};
};

constexpr uint64_t kLoadMarginBytes = uint64_t{4} << 20;

ForkFresh<std::mutex> gLoadMutex;  // guards the loading below
BlasLibrary gLibrary{};            // written once, under gLoadMutex, before gLoaded
// Where it came from; built on first use, since a native program loads the
// library from a static initializer of its own, maybe before ours run.
std::string& LoadedPath() {
  static std::string path;  // written once, under gLoadMutex, before gLoaded
  return path;
}
std::atomic<bool> gLoaded{false};  // published with release, read with acquire

// The library's thread-local storage: its module number and the bytes of
// its block (0 when it has none). Written once, under gLoadMutex, before
// gLoaded.
ModuleStorage gStorage;

// Where the library's code lies (its executable segments), to tell its
// frames on a stack without a lock or an allocation. Written once, under
// gLoadMutex, before gLoaded.
struct CodeRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};
constexpr int kMaxCodeRanges = 8;
CodeRange gCode[kMaxCodeRanges];
int gCodeRanges = 0;

void FinishCallsAtExit();
pthread_key_t* OwnCallsKey();

// Where the library's code lies, from its program headers.
void FindLibraryCode(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_addr != *static_cast<ElfW(Addr)*>(data)) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0 &&
              gCodeRanges < kMaxCodeRanges) {
            const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
            gCode[gCodeRanges++] = CodeRange{begin, begin + header.p_memsz};
          }
        }
        return 1;
      },
      &map->l_addr);
}

bool InLibraryCode(uintptr_t address) {
  for (int i = 0; i < gCodeRanges; ++i) {
    if (address >= gCode[i].begin && address < gCode[i].end) return true;
  }
  return false;
}

// Whether the calling thread's stack holds a frame of the library: an exit
// made by the library itself, when it gives up, on a caller's thread or one
// of its pool's.
bool CalledFromLibrary() {
  bool found = false;
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void* data) {
        if (InLibraryCode(_Unwind_GetIP(context))) {
          *static_cast<bool*>(data) = true;
          return _URC_END_OF_STACK;
        }
        return _URC_NO_REASON;
      },
      &found);
  return found;
}

}  // namespace

std::string LoadBlas(const std::function<std::string()>& locate) {
  std::unique_lock<std::mutex> lock(*gLoadMutex);
  if (gLoaded.load(std::memory_order_acquire)) return {};
  // Loading maps the library's image and a first work buffer; when that
  // buffer cannot be mapped the library ends the process from its
  // initialisation. Its image is smaller than a buffer in every build.
  const uint64_t headroom = MappingHeadroom();
  if (headroom < 2 * kBlasBufferBytes + kLoadMarginBytes) {
    return std::string(kBlasNoRoom) + " (" +
           std::to_string(headroom >> 20) + " MiB under the limit, " +
           std::to_string((2 * kBlasBufferBytes + kLoadMarginBytes) >> 20) + " MiB needed)";
  }
  void* handle = nullptr;
  std::string path;
  OwnCallsKey();  // made before any exit could ask for it
  {
    LoadEnvironment environment;
    const uint64_t generation = ForkGeneration();
    path = locate();
    // `locate` runs the host's code, which may fork: the child's lock is a
    // fresh one, not this thread's.
    if (ForkGeneration() != generation) {
      lock.release();
      lock = std::unique_lock<std::mutex>(*gLoadMutex);
    }
    // Only a path we were given: a bare name would let the loader search
    // folders nobody chose.
    if (path.empty() || path[0] != '/') return "not an absolute path: " + path;
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    const char* why = dlerror();
    return why != nullptr ? std::string(why) : "cannot open " + path;
  }
  BlasLibrary library{};
  const char* missing = nullptr;
  auto resolve = [&](auto& field, const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr && missing == nullptr) missing = name;
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(symbol);
  };
  resolve(library.zgesdd_work, "scipy_LAPACKE_zgesdd_work");
  resolve(library.zgemm, "scipy_cblas_zgemm");
  resolve(library.set_num_threads, "scipy_openblas_set_num_threads");
  if (missing != nullptr) {
    dlclose(handle);
    return path + " lacks the symbol " + missing;
  }
  // Another user of the library may have loaded it first, with a pool of its
  // own size: start from the one thread SetBlasThreads assumes.
  library.set_num_threads(1);
  gStorage = FindModuleStorage(handle);
  FindLibraryCode(handle);
  // Registered after the library's own finaliser, so run before it.
  std::atexit(FinishCallsAtExit);
  // Never closed: its threads may outlive any owner of ours.
  gLibrary = library;
  LoadedPath() = path;
  gLoaded.store(true, std::memory_order_release);
  return {};
}

std::string LoadBlas(const std::string& path) {
  return LoadBlas([&] { return path; });
}

const BlasLibrary* Blas() {
  return gLoaded.load(std::memory_order_acquire) ? &gLibrary : nullptr;
}

std::string BlasPath() { return gLoaded.load(std::memory_order_acquire) ? LoadedPath() : std::string(); }

void SetBlasThreads(int threads) {
  static std::atomic<int> current{1};
  static ForkFresh<std::mutex> mutex;
  const BlasLibrary* blas = Blas();
  if (blas == nullptr || threads < 1 || current.load() == threads) return;
  const HoldOffFork hold;  // the library locks while it resizes its pool
  std::lock_guard<std::mutex> lock(*mutex);
  if (current.exchange(threads) != threads) blas->set_num_threads(threads);
}


namespace {

// Threads inside the library now, and those waiting for a buffer another
// caller holds, woken as calls end. The parent's other threads are not in a
// child: neither are their calls nor their waits.
struct Callers {
  std::atomic<uint64_t> inside{0};
  std::atomic<int> waiting{0};
  std::mutex mutex;
  std::condition_variable left;
};
ForkFresh<Callers> gCallers;
// How many callers find a buffer made (published under gBudgetMutex; read on
// every call), and whether that was counted without a limit: the count then
// holds only while there is none.
std::atomic<uint64_t> gFreeCallerBuffers{0};
std::atomic<bool> gCountedWithoutLimit{false};
ForkSafeMutex gBudgetMutex;  // guards the budget and gBudgetGeneration
uint64_t gBudgetGeneration = 0;

// The calls in flight of the calling thread, kept in a key of the thread's
// own: reading one allocates nothing on any thread, where a first touch of a
// loaded module's thread-local storage allocates (and a failure there ends
// the process).
pthread_key_t* OwnCallsKey() {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, nullptr) == 0;
  return made ? &key : nullptr;
}

uintptr_t OwnCalls() {
  pthread_key_t* key = OwnCallsKey();
  return key != nullptr ? reinterpret_cast<uintptr_t>(pthread_getspecific(*key)) : 0;
}

// Counts the calling thread in; returns how many callers are inside now.
uint64_t CountIn() {
  if (pthread_key_t* key = OwnCallsKey()) {
    pthread_setspecific(*key, reinterpret_cast<void*>(OwnCalls() + 1));
  }
  return gCallers->inside.fetch_add(1) + 1;
}

void CountOut() {
  if (pthread_key_t* key = OwnCallsKey()) {
    const uintptr_t own = OwnCalls();
    pthread_setspecific(*key, reinterpret_cast<void*>(own > 0 ? own - 1 : 0));
  }
  gCallers->inside.fetch_sub(1);
}

// The library's finaliser unmaps the buffers its callers work in: at exit
// the calls in flight (gCallers) end first, and no new one starts but on
// the exiting thread. No exit waits for itself: not for the calls of its own
// thread, and not at all when the library ends the process itself (it gives
// up when a mapping fails), as the calls in flight may be waiting for the
// exiting thread or for the locks it holds.
std::atomic<bool> gExiting{false};
pthread_t gExitingThread;  // written before gExiting is set

void FinishCallsAtExit() {
  gExitingThread = pthread_self();
  gExiting.store(true);
  if (CalledFromLibrary()) return;
  const uint64_t own = OwnCalls();
  while (gCallers->inside.load() > own) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Under gBudgetMutex: the budget, told first of a fork since it was last seen.
BlasBudget& Budget() {
  static BlasBudget budget(BlasCallFootprint());
  const uint64_t generation = ForkGeneration();
  if (generation != gBudgetGeneration) {
    gBudgetGeneration = generation;
    budget.Forked();
  }
  return budget;
}

// Set once the calling thread has its block of the library's storage.
thread_local bool tThreadStorage = false;

// The library's storage for the calling thread is made by the loader on the
// thread's first call, and a failure there ends the process: it is made
// here, before any call, once the room for it is seen.
void MakeThreadStorage() {
  if (tThreadStorage) return;
  if (!HasThreadBlock(gStorage)) {
    // Under a limit, the block and the loader's table of blocks are measured
    // against the calls that map.
    std::unique_lock<ForkSafeMutex> lock(gBudgetMutex, std::defer_lock);
    if (MappingLimited()) {
      lock.lock();
      const uint64_t own = gStorage.bytes + BlasCallFootprint().margin;
      for (;;) {
        // The most the calls in flight beside others may still map is
        // theirs: wait for them to leave rather than fail while they run.
        const uint64_t reserved = Budget().Reserved();
        const uint64_t headroom = MappingHeadroom();
        if (headroom >= reserved + own) break;
        if (reserved == 0 || headroom < own) throw std::bad_alloc();
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
      }
    }
    MakeThreadBlock(gStorage);
  }
  tThreadStorage = true;
}

}  // namespace

BlasFootprint BlasCallFootprint() {
  BlasFootprint footprint;
  footprint.buffer = kBlasBufferBytes;
  footprint.stack = ThreadStackBytes();
  // 64 threads' job entries of 8 KiB each, rounded up.
  footprint.job_table = uint64_t{1} << 20;
  footprint.margin = uint64_t{4} << 20;
  return footprint;
}

BlasEntry::BlasEntry(int threads, bool takes_buffer) : takes_buffer_(takes_buffer) {
  MakeThreadStorage();
  Callers& callers = *gCallers;
  for (;;) {
    try {
      if (Enter(threads)) return;
    } catch (...) {
      CountOut();
      throw;
    }
    CountOut();
    // Another caller is inside under a limit on mappings that leaves too
    // little room for both: wait for it to leave, as if the library had
    // fewer threads.
    std::unique_lock<std::mutex> lock(callers.mutex);
    ++callers.waiting;
    // Sequentially consistent with the leaving caller's count and look at
    // the waiting count, so that one of the two sees the other; the timeout
    // is a second line of defence.
    while (!(callers.inside.load() < std::max<uint64_t>(gFreeCallerBuffers.load(), 1))) {
      callers.left.wait_for(lock, std::chrono::milliseconds(10));
    }
    --callers.waiting;
  }
}

// Counts the caller in; on false or an exception the caller's count is the
// constructor's to take back.
bool BlasEntry::Enter(int threads) {
  // Counted before looking: an exit that starts now waits for this call.
  const uint64_t callers = CountIn();
  if (gExiting.load() && !pthread_equal(gExitingThread, pthread_self())) {
    CountOut();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the process ends meanwhile
  }
  if (threads > 1 || callers > gFreeCallerBuffers.load(std::memory_order_acquire) ||
      (gCountedWithoutLimit.load(std::memory_order_relaxed) && MappingLimited())) {
    std::unique_lock<ForkSafeMutex> budget_lock(gBudgetMutex);
    BlasBudget& budget = Budget();
    const bool limited = MappingLimited();
    if (limited && gCountedWithoutLimit.load(std::memory_order_relaxed)) {
      // A limit set since the last count, by this process or another.
      budget.KeepKnown();
      gCountedWithoutLimit.store(false, std::memory_order_relaxed);
    }
    // Under a limit, which buffers the library has made is known only from
    // what calls are seen to map: one caller at a time, so that it never
    // needs more than one.
    const auto publish = [&] {
      const uint64_t free = budget.FreeCallerBuffers();
      gCountedWithoutLimit.store(!limited, std::memory_order_relaxed);
      gFreeCallerBuffers.store(limited ? std::min<uint64_t>(free, 1) : free,
                               std::memory_order_release);
    };
    // Read under the lock: the calls in flight have counted the most they
    // may map, and one that has left since has its mappings in it.
    const uint64_t headroom = limited ? MappingHeadroom() : 0;
    if (limited) {
      // Far from the limit, calls run side by side, each counted at the most
      // it may map whatever the library has made, none of them measured.
      uint64_t most = 0;
      const int beside = budget.GrantBeside(threads, headroom, most);
      if (beside != 0) {
        threads_ = beside;
        reserved_ = most;
        try {
          SetBlasThreads(threads_);
        } catch (...) {
          budget.LeftBeside(reserved_);
          reserved_ = 0;
          throw;
        }
        publish();
        return true;
      }
      if (callers > 1) {
        publish();
        return false;
      }
    }
    const int granted = budget.Grant(
        callers, threads,
        limited && budget.NewBytes(callers, threads) != 0 ? headroom
                                                          : std::numeric_limits<uint64_t>::max());
    if (granted == 0) throw std::bad_alloc();
    threads_ = granted;
    SetBlasThreads(threads_);  // the pool's new stacks, mapped before the lock goes
    const uint64_t made = budget.NewBuffers(callers, granted);
    if (limited && made != 0) {
      // Kept until the call is done: the next call's headroom holds this
      // one's mappings, and they tell what it made.
      new_buffers_ = made;
      mapped_before_ = DataBytes();
      publish();
      budget_lock.release();  // Release() unlocks
      return true;
    }
    // Without a limit nothing can fail: what the call may make counts as made.
    if (!limited) budget.MayHaveMade(made);
    publish();
    return true;
  }
  SetBlasThreads(threads_);
  return true;
}

BlasEntry::~BlasEntry() { Release(); }

void BlasEntry::Release() {
  if (new_buffers_ != 0 || reserved_ != 0) {
    // A measured call holds the budget's lock from its start; a call beside
    // others takes it now.
    const std::unique_lock<ForkSafeMutex> lock =
        new_buffers_ != 0 ? std::unique_lock<ForkSafeMutex>(gBudgetMutex, std::adopt_lock)
                          : std::unique_lock<ForkSafeMutex>(gBudgetMutex);
    BlasBudget& budget = Budget();
    // A product on one thread worked in a buffer, made now or before: the
    // library has one, whatever the mappings say.
    const bool had_buffer = takes_buffer_ && threads_ == 1;
    if (new_buffers_ != 0) {
      // Whole buffers' worth of new mappings (a quarter of one spared for
      // the call's small allocations) are the buffers it made.
      const uint64_t after = DataBytes();
      const uint64_t grown = after > mapped_before_ ? after - mapped_before_ : 0;
      uint64_t seen = (grown + kBlasBufferBytes / 4) / kBlasBufferBytes;
      if (had_buffer) seen = std::max<uint64_t>(seen, 1);
      budget.Made(std::min(seen, new_buffers_));
    } else if (had_buffer) {
      // Beside others, the mappings tell nothing of this call.
      budget.MadeAtLeast(1);
    }
    budget.LeftBeside(reserved_);
    gFreeCallerBuffers.store(std::min<uint64_t>(budget.FreeCallerBuffers(), 1),
                             std::memory_order_release);
    new_buffers_ = 0;
    reserved_ = 0;
  }
  CountOut();
  Callers& callers = *gCallers;
  if (callers.waiting.load() != 0) {
    std::lock_guard<std::mutex> lock(callers.mutex);
    callers.left.notify_all();
  }
}

}  // namespace velorin::platform
