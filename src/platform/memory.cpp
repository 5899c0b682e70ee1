#include "platform/memory.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <sstream>
#include <string>

#include "platform/proc_text.h"

namespace velorin::platform {

// The C library's entry that makes the calling thread's block of a module's
// thread-local storage (the ABI's tls_index argument).
extern "C" void* __tls_get_addr(void* index);

namespace {

// The "MemAvailable:" line of /proc/meminfo, in bytes; 0 when absent.
uint64_t MemAvailableBytes() {
  std::istringstream meminfo(ReadKernelText("/proc/meminfo"));
  std::string key;
  uint64_t kilobytes = 0;
  std::string unit;
  while (meminfo >> key) {
    if (key == "MemAvailable:") {
      if (meminfo >> kilobytes) return kilobytes * 1024;
      return 0;
    }
    std::getline(meminfo, unit);
  }
  return 0;
}

bool ReadNumber(const std::string& path, uint64_t& value) {
  std::istringstream file(ReadKernelText(path.c_str()));
  std::string text;
  if (!(file >> text) || text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;  // "max": no limit
  }
  std::istringstream(text) >> value;
  return true;
}

// What the cgroup (v2) of this process may still allocate; the maximum when
// no limit is set or none can be read.
uint64_t CgroupHeadroom() {
  std::istringstream self(ReadKernelText("/proc/self/cgroup"));
  std::string line;
  std::string path;
  while (std::getline(self, line)) {
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      break;
    }
  }
  for (const std::string& dir : {"/sys/fs/cgroup" + path, std::string("/sys/fs/cgroup")}) {
    uint64_t limit = 0;
    uint64_t current = 0;
    if (ReadNumber(dir + "/memory.max", limit) && ReadNumber(dir + "/memory.current", current)) {
      return limit > current ? limit - current : 0;
    }
  }
  return std::numeric_limits<uint64_t>::max();
}

}  // namespace

uint64_t ThreadStackBytes() {
  const long page_size = sysconf(_SC_PAGESIZE);
  const uint64_t page = page_size > 0 ? static_cast<uint64_t>(page_size) : 4096;
  // When the defaults cannot be read: glibc's usual stack, on the large side.
  uint64_t stack = uint64_t{8} << 20;
  uint64_t guard = page;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) stack = size;
    if (pthread_attr_getguardsize(&attr, &size) == 0) guard = size;
    pthread_attr_destroy(&attr);
  }
  return stack + std::max(guard, page);
}

void PrepareThreadForScarceMemory() {
  // The exception state (the C++ library's thread-local block) and this
  // thread's heap. The count is declared pure: a result nobody reads would
  // let the compiler drop the call, and the block would be made at the
  // first throw, out of memory.
  volatile int exceptions = std::uncaught_exceptions();
  static_cast<void>(exceptions);
  void* volatile block = std::malloc(1);  // volatile: a pair the compiler would drop
  std::free(block);
}

uint64_t AvailablePhysicalMemory() {
  uint64_t available = MemAvailableBytes();
  if (available == 0) {
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
      available = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    }
  }
  if (available == 0) return 0;
  available = std::min({available, CgroupHeadroom(), MappingHeadroom()});
  // 0 means "unknown" to callers; a limit that is reached leaves one byte.
  return available == 0 ? 1 : available;
}

ModuleStorage FindModuleStorage(void* handle) {
  ModuleStorage storage;
  size_t module = 0;
  link_map* map = nullptr;
  if (handle == nullptr || dlinfo(handle, RTLD_DI_TLS_MODID, &module) != 0 || module == 0 ||
      dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    return storage;
  }
  struct Found {
    ElfW(Addr) base;
    uint64_t bytes;
  } found{map->l_addr, 0};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* found = static_cast<Found*>(data);
        if (info->dlpi_addr != found->base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          if (header.p_type == PT_TLS) found->bytes = header.p_memsz + header.p_align;
        }
        return 1;
      },
      &found);
  storage.handle = handle;
  storage.module = module;
  storage.bytes = found.bytes;
  return storage;
}

bool HasThreadBlock(const ModuleStorage& storage) noexcept {
  void* block = nullptr;
  return storage.module == 0 ||
         (dlinfo(storage.handle, RTLD_DI_TLS_DATA, &block) == 0 && block != nullptr);
}

void MakeThreadBlock(const ModuleStorage& storage) {
  if (storage.module == 0) return;
  struct {
    unsigned long module;
    unsigned long offset;
  } index{storage.module, 0};
  __tls_get_addr(&index);
}

namespace {

// This module's storage: the object this function lies in, found once.
const ModuleStorage& OwnStorage() {
  static const ModuleStorage storage = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnStorage), &info) == 0 || info.dli_fname == nullptr) {
      return ModuleStorage{};
    }
    // Kept open for good: it is this module.
    return FindModuleStorage(dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD));
  }();
  return storage;
}

// Set once a thread's blocks are made: a key of the thread's own, which
// reading never allocates, unlike the storage it tells of.
pthread_key_t* PreparedKey() {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, nullptr) == 0;
  return made ? &key : nullptr;
}

}  // namespace

bool PrepareThreadStorage() noexcept {
  pthread_key_t* key = PreparedKey();
  if (key != nullptr && pthread_getspecific(*key) != nullptr) return true;
  const ModuleStorage& own = OwnStorage();
  // The heap gives this thread a block larger than both now, or the loader
  // could not: freed, it is where their allocations go next.
  void* probe = std::malloc(own.bytes + (uint64_t{64} << 10));
  if (probe == nullptr) return false;
  std::free(probe);
  MakeThreadBlock(own);
  PrepareThreadForScarceMemory();
  if (key != nullptr) pthread_setspecific(*key, key);
  return true;
}

}  // namespace velorin::platform
