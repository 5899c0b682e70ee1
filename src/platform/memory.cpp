#include "platform/memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace velorin::platform {

namespace {

// The "MemAvailable:" line of /proc/meminfo, in bytes; 0 when absent.
uint64_t MemAvailableBytes() {
  std::ifstream meminfo("/proc/meminfo");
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
  std::ifstream file(path);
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
  std::ifstream self("/proc/self/cgroup");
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

// A process started under such a limit must refuse work rather than fail
// half-way.
bool AddressSpaceLimited() noexcept {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

uint64_t MappedBytes() noexcept {
  // No allocation: this is read where memory may have run out.
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64];
  const ssize_t length = read(fd, text, sizeof text);
  close(fd);
  uint64_t pages = 0;
  ssize_t i = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9' && pages < (uint64_t{1} << 50); ++i) {
    pages = pages * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  const long page_size = sysconf(_SC_PAGESIZE);
  if (i == 0 || page_size <= 0) return 0;
  return pages * static_cast<uint64_t>(page_size);
}

uint64_t AddressSpaceHeadroom() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<uint64_t>::max();
  }
  const uint64_t mapped = MappedBytes();
  if (mapped == 0) return std::numeric_limits<uint64_t>::max();
  const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
  return cap > mapped ? cap - mapped : 0;
}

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
  available = std::min({available, CgroupHeadroom(), AddressSpaceHeadroom()});
  // 0 means "unknown" to callers; a limit that is reached leaves one byte.
  return available == 0 ? 1 : available;
}

}  // namespace velorin::platform
