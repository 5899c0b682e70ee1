#include "platform/blas.h"
#include "platform/fork.h"
#include "platform/memory.h"
#include "platform/threads.h"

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
#include <vector>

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
static_assert(std::is_same_v<decltype(&scipy_LAPACKE_zgeqrf_work),
                             decltype(std::declval<BlasLibrary>().zgeqrf_work)>);
static_assert(std::is_same_v<decltype(&scipy_LAPACKE_zungqr_work),
                             decltype(std::declval<BlasLibrary>().zungqr_work)>);
static_assert(std::is_same_v<decltype(&scipy_openblas_set_num_threads),
                             decltype(std::declval<BlasLibrary>().set_num_threads)>);
static_assert(CblasColMajor == kBlasColumnMajor && CblasNoTrans == kBlasNoTrans &&
              CblasConjTrans == kBlasConjTrans);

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
void PoolStopped();

// Whether the library has a work buffer, free whenever no other caller is
// inside: it keeps the buffers it made, in a table every caller takes from.
std::atomic<bool> gHasBuffer{false};

// A first product, while the load's room is there, makes the buffer every
// lone caller then finds free; seen from the mappings it adds.
void MakeFirstBuffer(const BlasLibrary& library) {
  if (MappingHeadroom() < kBlasBufferBytes + kLoadMarginBytes) return;  // made by a call, claimed
  constexpr int32_t n = 96;  // large enough to take the buffer on every path
  const std::vector<BlasComplex> a(n * n, BlasComplex(1.0, 0.0));
  std::vector<BlasComplex> c(n * n);
  const BlasComplex one(1.0, 0.0), zero(0.0, 0.0);
  uint64_t all = 0, before = 0, after = 0;
  const bool read = ReadMappedBytes(all, before);
  library.zgemm(kBlasColumnMajor, kBlasNoTrans, kBlasNoTrans, n, n, n, &one, a.data(), n,
                a.data(), n, &zero, c.data(), n);
  gHasBuffer.store(read && ReadMappedBytes(all, after) &&
                   after >= before + kBlasBufferBytes / 4 * 3);
}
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
  // Loading maps the library's image, and the first product below its first
  // work buffer; the library ends the process when either mapping fails.
  // Its image is smaller than a buffer in every build.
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
  resolve(library.zgeqrf_work, "scipy_LAPACKE_zgeqrf_work");
  resolve(library.zungqr_work, "scipy_LAPACKE_zungqr_work");
  resolve(library.set_num_threads, "scipy_openblas_set_num_threads");
  if (missing != nullptr) {
    dlclose(handle);
    return path + " lacks the symbol " + missing;
  }
  // Another user of the library may have loaded it first, with a pool of its
  // own size: start from the one thread SetBlasThreads assumes.
  library.set_num_threads(1);
  MakeFirstBuffer(library);
  gStorage = FindModuleStorage(handle);
  FindLibraryCode(handle);
  // Registered after the library's own finaliser, so run before it.
  std::atexit(FinishCallsAtExit);
  AtFork(nullptr, PoolStopped, PoolStopped);
  // Never closed: its threads may outlive any owner of ours.
  gLibrary = library;
  gLoaded.store(true, std::memory_order_release);
  return {};
}

std::string LoadBlas(const std::string& path) {
  return LoadBlas([&] { return path; });
}

const BlasLibrary* Blas() {
  return gLoaded.load(std::memory_order_acquire) ? &gLibrary : nullptr;
}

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

// Threads inside the library now, and those waiting for another caller to
// leave, woken as calls end. The parent's other threads are not in a child:
// neither are their calls nor their waits.
struct Callers {
  std::atomic<uint64_t> inside{0};
  std::atomic<int> waiting{0};
  std::mutex mutex;
  std::condition_variable left;
};
ForkFresh<Callers> gCallers;

// The library's pool, the callers' own thread counted: the most threads it
// was given, and how many of them run. The library stops the pool before
// every fork, in parent and child alike, and starts it whole at its next
// call on several threads.
std::atomic<int> gPool{1};
std::atomic<int> gPoolRunning{1};

void PoolStopped() { gPoolRunning.store(1); }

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
  Callers& callers = *gCallers;
  if (callers.waiting.load() != 0) {
    std::lock_guard<std::mutex> lock(callers.mutex);
    callers.left.notify_all();
  }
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

constexpr uint64_t kJobTableBytes = uint64_t{1} << 20;  // 64 threads' entries of 8 KiB, rounded up
constexpr uint64_t kSmallAllocationBytes = uint64_t{4} << 20;

// Set once the calling thread has its block of the library's storage.
thread_local bool tThreadStorage = false;

// The library's storage for the calling thread is made by the loader on the
// thread's first call, and a failure there ends the process: it is made
// here, before any call, once its room is claimed. With none, it waits for
// the callers inside to leave what they claimed.
void MakeThreadStorage() {
  if (tThreadStorage) return;
  if (!HasThreadBlock(gStorage)) {
    RoomClaim room;
    while (ClaimRoom(1, gStorage.bytes + kSmallAllocationBytes, room) == 0) {
      // Room claimed by others comes back as soon as their mappings are made.
      if (gCallers->inside.load() == OwnCalls() && !RoomClaimed()) throw std::bad_alloc();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    MakeThreadBlock(gStorage);
  }
  tThreadStorage = true;
}

}  // namespace

uint64_t BlasCallBytes(int threads, int running, int pool, bool alone) {
  const uint64_t t = static_cast<uint64_t>(std::max(threads, 1));
  uint64_t bytes = (alone ? t - 1 : t) * kBlasBufferBytes + kSmallAllocationBytes;
  if (t > 1) {
    const uint64_t started = std::max<uint64_t>(t, static_cast<uint64_t>(std::max(pool, 1)));
    const uint64_t now = static_cast<uint64_t>(std::max(running, 1));
    if (started > now) bytes += (started - now) * ThreadStackBytes();
    bytes += kJobTableBytes;
  }
  return bytes;
}

BlasEntry::BlasEntry(int threads) {
  MakeThreadStorage();
  Callers& callers = *gCallers;
  for (;;) {
    // Counted before looking: an exit that starts now waits for this call.
    const uint64_t inside = CountIn();
    if (gExiting.load() && !pthread_equal(gExitingThread, pthread_self())) {
      CountOut();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the process ends meanwhile
    }
    try {
      if (Enter(std::max(threads, 1), inside)) return;
    } catch (...) {
      CountOut();
      throw;
    }
    CountOut();
    // Too little room beside the other callers: wait for one of them to
    // leave what it claimed, as if the library had fewer threads. The count
    // and the waiting count are sequentially consistent, so that a leaving
    // caller sees this one waiting or this one sees it gone; the timeout is
    // a second line of defence.
    std::unique_lock<std::mutex> lock(callers.mutex);
    ++callers.waiting;
    const uint64_t others = callers.inside.load();
    if (others == OwnCalls()) {
      callers.left.wait_for(lock, std::chrono::milliseconds(1));  // for other claims to end
    }
    while (callers.inside.load() >= others && others > OwnCalls()) {
      callers.left.wait_for(lock, std::chrono::milliseconds(10));
    }
    --callers.waiting;
  }
}

bool BlasEntry::Enter(int threads, uint64_t inside) {
  const MappingLimits limits = ReadMappingLimits();
  if (limits.Set()) {
    const bool others = inside != OwnCalls();
    const bool alone = !others && gHasBuffer.load();
    const int running = gPoolRunning.load();
    const int pool = gPool.load();
    const auto bytes = [&](int t) { return BlasCallBytes(t, running, pool, alone); };
    if (!ClaimRoomQuickly(bytes(threads), limits, room_)) {
      // Near the limit: the most threads that fit, more than one only in
      // half the room left.
      const uint64_t room = MappingHeadroom();
      while (threads > 1 && bytes(threads) > room / 2) --threads;
      if (ClaimRoom(1, bytes(threads), room_, threads > 1 ? bytes(threads) : 0) == 0) {
        threads = 1;
        // Alone with the buffer it keeps, the library maps nothing new for
        // one thread: it goes on whatever the room.
        if (!alone && ClaimRoom(1, bytes(1), room_) == 0) {
          // Others inside hold what they claimed, or will map it soon.
          if (others || RoomClaimed()) return false;
          throw std::bad_alloc();
        }
      }
    }
  }
  if (threads > 1) threads = StartablePool(threads);
  threads_ = threads;
  const bool restarts = threads > 1 && gPoolRunning.load() < gPool.load();
  SetBlasThreads(threads);  // the pool's new stacks, mapped under the claim
  if (threads > 1) {
    int pool = gPool.load();
    while (pool < threads && !gPool.compare_exchange_weak(pool, threads)) {
    }
    gPoolRunning.store(std::max(pool, threads));
  }
  // Grown now; a pool a fork stopped starts whole inside the call, under the gate.
  if (!restarts && gate_.owns_lock()) gate_.unlock();
  return true;
}

int BlasEntry::StartablePool(int threads) {
  // The library starts the threads its pool lacks when its thread count
  // grows (and the whole pool again after a fork stopped it, at its next
  // call), and does not expect a refusal: a thread it could not start is
  // handed its share all the same, and the call waits for it for ever. It
  // is given only threads seen to start, our gate held until it has started
  // them; fewer where its pool runs, one where the pool a fork stopped
  // cannot start whole.
  const int running = std::max(gPoolRunning.load(), 1);
  const int pool = gPool.load();
  const int started = std::max(threads, pool);
  if (started <= running) return threads;
  // Nothing holds the room for the threads the library starts until they
  // run, so under a limit on tasks, which another thread or process may
  // reach at any moment, it keeps to the threads its pool runs.
  if (TaskLimitSet()) return pool > running ? 1 : std::min(threads, running);
  const size_t wanted = static_cast<size_t>(started - running);
  const size_t can = ThreadPolicy::Paused() ? 0 : ThreadsThatStart(wanted);
  if (can == wanted) ThreadPolicy::NoteStarted();
  const int most = can == wanted ? started : running + static_cast<int>(can);
  if (most < pool || most <= 1) return 1;
  gate_ = std::unique_lock<std::mutex>(ThreadPolicy::Gate());
  return std::min(threads, most);
}

BlasEntry::~BlasEntry() {
  if (gate_.owns_lock()) gate_.unlock();
  room_.Release();
  CountOut();
}

}  // namespace velorin::platform
