// The room the limits on mappings (RLIMIT_AS, RLIMIT_DATA) leave this
// process, and the one ledger of what is promised out of it.
//
// A failed mapping of a thread's stack or storage, or of a BLAS work buffer
// or pool thread, ends the process inside a library: whoever is about to make
// one claims its room here first. The room is the limit less what the process
// maps now, as the kernel counts it (idle threads' stacks and heaps
// included), less what is claimed and maybe not mapped yet. A claim ends as
// soon as its mappings are made (a thread has made its storage, a call has
// returned): what it mapped is then in the kernel's count, and nothing stays
// counted twice. Helper threads also keep room for their work while they
// live, which only other helpers' starts leave alone (see ClaimRoom).
#pragma once

#include <cstdint>

namespace velorin::platform {

inline constexpr uint64_t kUnlimitedRoom = UINT64_MAX;

// The soft limits now; RLIM_INFINITY where one is not set. Two system calls.
struct MappingLimits {
  uint64_t address_space;
  uint64_t data;
  bool Set() const;
};
MappingLimits ReadMappingLimits() noexcept;

// Whether either limit is set.
bool MappingLimited() noexcept;

// Whether the address-space limit is set: it counts what a mapping reserves,
// not only what is written.
bool AddressSpaceLimited() noexcept;

// What the process maps now: all of it (what RLIMIT_AS counts), and the
// private writable mappings with the stack (what RLIMIT_DATA counts). Read
// through a descriptor opened once (reopened in a forked child), so that
// reading needs no free descriptor and allocates nothing. False when they
// cannot be read.
bool ReadMappedBytes(uint64_t& all, uint64_t& data) noexcept;

// The room left: the smaller of what each limit leaves, less what is
// claimed. kUnlimitedRoom when neither limit is set; 0 when one is set and
// the mappings cannot be read (an unknown room is none).
uint64_t MappingHeadroom() noexcept;

// Whether any room is claimed now: it comes back as soon as the mappings
// it was claimed for are made.
bool RoomClaimed() noexcept;

// Room held until the claim ends. A claim made before a fork holds nothing
// in the child.
class RoomClaim {
 public:
  RoomClaim() = default;
  ~RoomClaim() { Release(); }
  RoomClaim(RoomClaim&& other) noexcept;
  RoomClaim& operator=(RoomClaim&& other) noexcept;

  void Release() noexcept;
  uint64_t bytes() const { return bytes_; }

 private:
  friend uint64_t ClaimRoom(uint64_t, uint64_t, RoomClaim&, uint64_t, uint64_t,
                            RoomClaim*) noexcept;
  friend bool ClaimRoomQuickly(uint64_t, const MappingLimits&, RoomClaim&) noexcept;
  void Add(uint64_t bytes, bool kept) noexcept;

  uint64_t bytes_ = 0;
  uint64_t generation_ = 0;
  bool kept_ = false;  // room kept for work (see ClaimRoom), not claimed
};

// Claims room for the most units of `each` bytes, at most `wanted`, that fit
// in the room left with `beside` bytes more for each (room they leave for
// the work they are for) and `keep` bytes in all. Returns how many; all of
// them, with nothing claimed, when no limit is set. With `kept`, the room
// beside them is kept there until it ends: helper threads keep room for
// their work while they live, so that other helpers do not start in it. Kept
// room bounds only such starts; claims and calls may take it.
uint64_t ClaimRoom(uint64_t wanted, uint64_t each, RoomClaim& claim, uint64_t beside = 0,
                   uint64_t keep = 0, RoomClaim* kept = nullptr) noexcept;

// Claims `bytes` without a lock or a read of the mappings when the room, as
// last read a moment ago under the same `limits`, is far larger than all the
// claims together (they take at most half of it). False, with nothing
// claimed, when that is not known: then claim with ClaimRoom.
bool ClaimRoomQuickly(uint64_t bytes, const MappingLimits& limits, RoomClaim& claim) noexcept;

}  // namespace velorin::platform
