#include "platform/room.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/fork.h"

namespace velorin::platform {

namespace {

// /proc/self/statm, kept open: with every descriptor taken (a server's
// sockets, a tight `ulimit -n`) opening it would fail just when the room
// matters. The path names the process that opens it, so a forked child opens
// its own. Written at load, in a child's fork handler (one thread then) and
// under the mutex of StatmDescriptor; read by any thread.
//
// A host may close the number and open a file of its own under it, even
// statm itself: ours is told apart by the file (device, inode) and by the
// owner the kernel keeps with our open file, set to this process (it names
// where SIGIO would go; this file never sends one).
struct Statm {
  std::atomic<int> fd{-1};
  std::atomic<uint64_t> device{0};
  std::atomic<uint64_t> inode{0};
  std::atomic<pid_t> owner{0};  // 0: none could be set, so nothing proves the file ours
};

Statm& TheStatm();

void OpenStatm(Statm& statm) noexcept {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd >= 0 && fstat(fd, &info) == 0) {
    statm.device.store(info.st_dev);
    statm.inode.store(info.st_ino);
    const pid_t self = getpid();
    statm.owner.store(fcntl(fd, F_SETOWN, self) == 0 ? self : 0);
  }
  statm.fd.store(fd);
}

bool StillOurs(const Statm& statm, int fd) noexcept {
  struct stat info {};
  return fd >= 0 && fstat(fd, &info) == 0 && info.st_dev == statm.device.load() &&
         info.st_ino == statm.inode.load() && fcntl(fd, F_GETOWN) == statm.owner.load();
}

void ReopenStatmInChild() {
  Statm& statm = TheStatm();
  const int inherited = statm.fd.exchange(-1);
  // The parent's file is closed, to free its number for ours, only when it
  // is proved ours: a file the host opened under that number is the host's,
  // and an inherited copy left open costs one descriptor.
  if (statm.owner.load() != 0 && StillOurs(statm, inherited)) close(inherited);
  OpenStatm(statm);
}

Statm& TheStatm() {
  static Statm statm;
  static const bool opened = [] {
    OpenStatm(statm);
    AtFork(nullptr, nullptr, ReopenStatmInChild);
    return true;
  }();
  static_cast<void>(opened);
  return statm;
}

// Opened when the module loads, while descriptors are to be had.
const bool gStatmOpened = (TheStatm(), true);

// The descriptor, if it is still the file opened: a host that closed it may
// have another file under its number now, which is never read, nor closed.
// Opened again then, when a descriptor is free.
int StatmDescriptor() noexcept {
  Statm& statm = TheStatm();
  const int fd = statm.fd.load();
  if (StillOurs(statm, fd)) return fd;
  static ForkFresh<std::mutex> mutex;
  const std::lock_guard<std::mutex> lock(*mutex);
  // Another thread may have opened it again meanwhile.
  if (!StillOurs(statm, statm.fd.load())) OpenStatm(statm);
  const int reopened = statm.fd.load();
  return StillOurs(statm, reopened) ? reopened : -1;
}

uint64_t Room(uint64_t limit, uint64_t used) {
  if (limit == RLIM_INFINITY) return kUnlimitedRoom;
  return limit > used ? limit - used : 0;
}

// How long a reading of the mappings stands in for the room: a moment, in
// which mappings made outside the ledger can only take a small part of
// what quick claims leave free.
constexpr int64_t kFreshNanoseconds = 5'000'000;

int64_t CoarseNanoseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What is claimed, and the last reading for the quick claims (its fields
// written under the mutex between two steps of `version`, which is odd
// meanwhile). The parent's other threads hold no claim in a child.
struct Ledger {
  std::mutex mutex;
  std::atomic<uint64_t> claimed{0};
  std::atomic<uint64_t> kept{0};
  std::atomic<uint64_t> version{0};
  std::atomic<uint64_t> address_space{0};
  std::atomic<uint64_t> data{0};
  std::atomic<uint64_t> room{0};  // the limits less the mappings, claims not deducted
  std::atomic<int64_t> until{0};
};

Ledger& TheLedger() {
  static ForkFresh<Ledger> ledger;
  return *ledger;
}

// Under the ledger's mutex: the room the limits leave beside the mappings,
// read now, and published for the quick claims.
uint64_t ReadRoom(Ledger& ledger, const MappingLimits& limits) noexcept {
  uint64_t all = 0;
  uint64_t data = 0;
  const uint64_t room = ReadMappedBytes(all, data)
                            ? std::min(Room(limits.address_space, all), Room(limits.data, data))
                            : 0;
  ledger.version.fetch_add(1);
  ledger.address_space.store(limits.address_space, std::memory_order_relaxed);
  ledger.data.store(limits.data, std::memory_order_relaxed);
  ledger.room.store(room, std::memory_order_relaxed);
  ledger.until.store(CoarseNanoseconds() + kFreshNanoseconds, std::memory_order_relaxed);
  ledger.version.fetch_add(1);
  return room;
}

uint64_t Unclaimed(const Ledger& ledger, uint64_t room) {
  const uint64_t claimed = ledger.claimed.load();
  return room > claimed ? room - claimed : 0;
}

}  // namespace

bool MappingLimits::Set() const { return address_space != RLIM_INFINITY || data != RLIM_INFINITY; }

MappingLimits ReadMappingLimits() noexcept {
  const auto soft = [](int resource) -> uint64_t {
    rlimit limit{};
    return getrlimit(resource, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
  };
  return MappingLimits{soft(RLIMIT_AS), soft(RLIMIT_DATA)};
}

bool MappingLimited() noexcept { return ReadMappingLimits().Set(); }

bool AddressSpaceLimited() noexcept {
  return ReadMappingLimits().address_space != RLIM_INFINITY;
}

bool ReadMappedBytes(uint64_t& all, uint64_t& data) noexcept {
  const int fd = StatmDescriptor();
  if (fd < 0) return false;
  char text[128];
  const ssize_t length = pread(fd, text, sizeof text, 0);
  // "size resident shared text lib data dt", in pages
  uint64_t fields[6] = {};
  int field = 0;
  ssize_t i = 0;
  while (field < 6 && i < length) {
    const ssize_t begin = i;
    uint64_t pages = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9' && pages < (uint64_t{1} << 50); ++i) {
      pages = pages * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == begin) return false;
    fields[field++] = pages;
    if (i < length && text[i] == ' ') ++i;
  }
  const long page_size = sysconf(_SC_PAGESIZE);
  if (field < 6 || page_size <= 0) return false;
  all = fields[0] * static_cast<uint64_t>(page_size);
  data = fields[5] * static_cast<uint64_t>(page_size);
  return true;
}

uint64_t MappingHeadroom() noexcept {
  const MappingLimits limits = ReadMappingLimits();
  if (!limits.Set()) return kUnlimitedRoom;
  Ledger& ledger = TheLedger();
  const std::lock_guard<std::mutex> lock(ledger.mutex);
  return Unclaimed(ledger, ReadRoom(ledger, limits));
}

bool RoomClaimed() noexcept { return TheLedger().claimed.load() != 0; }

RoomClaim::RoomClaim(RoomClaim&& other) noexcept
    : bytes_(other.bytes_), generation_(other.generation_), kept_(other.kept_) {
  other.bytes_ = 0;
}

RoomClaim& RoomClaim::operator=(RoomClaim&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = other.bytes_;
    generation_ = other.generation_;
    kept_ = other.kept_;
    other.bytes_ = 0;
  }
  return *this;
}

// Under the ledger's mutex, or for a claim already counted (quick claims).
void RoomClaim::Add(uint64_t bytes, bool kept) noexcept {
  const uint64_t generation = ForkGeneration();
  if (bytes_ != 0 && (generation_ != generation || kept_ != kept)) Release();
  bytes_ += bytes;
  generation_ = generation;
  kept_ = kept;
}

void RoomClaim::Release() noexcept {
  if (bytes_ != 0 && generation_ == ForkGeneration()) {
    (kept_ ? TheLedger().kept : TheLedger().claimed).fetch_sub(bytes_);
  }
  bytes_ = 0;
}

uint64_t ClaimRoom(uint64_t wanted, uint64_t each, RoomClaim& claim, uint64_t beside,
                   uint64_t keep, RoomClaim* kept) noexcept {
  if (wanted == 0) return 0;
  const MappingLimits limits = ReadMappingLimits();
  if (!limits.Set()) return wanted;
  Ledger& ledger = TheLedger();
  const std::lock_guard<std::mutex> lock(ledger.mutex);
  uint64_t room = Unclaimed(ledger, ReadRoom(ledger, limits));
  if (kept != nullptr) {
    const uint64_t others = ledger.kept.load();
    room = room > others ? room - others : 0;
  }
  room = room > keep ? room - keep : 0;
  const uint64_t unit = each + beside;
  const uint64_t count = unit == 0 ? wanted : std::min(wanted, room / unit);
  if (count != 0) {
    ledger.claimed.fetch_add(count * each);
    claim.Add(count * each, false);
    if (kept != nullptr && beside != 0) {
      ledger.kept.fetch_add(count * beside);
      kept->Add(count * beside, true);
    }
  }
  return count;
}

bool ClaimRoomQuickly(uint64_t bytes, const MappingLimits& limits, RoomClaim& claim) noexcept {
  Ledger& ledger = TheLedger();
  const uint64_t version = ledger.version.load(std::memory_order_acquire);
  if (version % 2 != 0) return false;
  const uint64_t address_space = ledger.address_space.load(std::memory_order_relaxed);
  const uint64_t data = ledger.data.load(std::memory_order_relaxed);
  const uint64_t room = ledger.room.load(std::memory_order_relaxed);
  const int64_t until = ledger.until.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (ledger.version.load(std::memory_order_relaxed) != version) return false;
  if (address_space != limits.address_space || data != limits.data ||
      CoarseNanoseconds() > until || bytes > room / 2) {
    return false;
  }
  if (ledger.claimed.fetch_add(bytes) + bytes <= room / 2) {
    claim.Add(bytes, false);
    return true;
  }
  ledger.claimed.fetch_sub(bytes);
  return false;
}

}  // namespace velorin::platform
