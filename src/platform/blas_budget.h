// What a call into the BLAS library may newly map, and how many threads a
// call can be given within the room the limits on mappings leave.
//
// The library (an OpenBLAS build with its own thread pool) keeps one work
// buffer for each thread inside it at a time, its callers' and its pool's
// alike, in a table it never shrinks; it starts pool threads with the default
// stack; a call on more than one thread allocates a table of jobs. When any of
// these mappings fails it ends the process, so every one is paid for here
// first. Not thread-safe: the owner locks.
#pragma once

#include <cstdint>

namespace velorin::platform {

struct BlasFootprint {
  uint64_t buffer = 0;     // one per thread inside the library at a time
  uint64_t stack = 0;      // one per pool thread started
  uint64_t job_table = 0;  // per call on more than one thread
  uint64_t margin = 0;     // the library's smaller allocations, stack growth
};

class BlasBudget {
 public:
  explicit BlasBudget(const BlasFootprint& footprint) : footprint_(footprint) {}

  // Bytes a call may newly map when it is one of `callers` threads inside
  // the library at once and runs on `threads` threads.
  uint64_t NewBytes(uint64_t callers, int threads) const;

  // The most threads, at most `threads`, a call among `callers` can be given
  // when `headroom` bytes can still be mapped (more than one thread only in
  // half of it); 0 when not even one. The pool
  // threads a grant starts count as started; the buffers it may make count
  // only once Made says so.
  int Grant(uint64_t callers, int threads, uint64_t headroom);

  // Buffers a granted call may make: what it needs beyond those made.
  uint64_t NewBuffers(uint64_t callers, int threads) const;

  // The library has made `count` more buffers, as measured.
  void Made(uint64_t count) {
    buffers_ += count;
    known_ += count;
  }
  // The library has made at least `count` buffers in all.
  void MadeAtLeast(uint64_t count) {
    buffers_ = buffers_ > count ? buffers_ : count;
    known_ = known_ > count ? known_ : count;
  }
  // The library may have made `count` more buffers: without a limit nothing
  // is measured, and what calls may make counts as made.
  void MayHaveMade(uint64_t count) { buffers_ += count; }
  // A limit has come: only the buffers known to be made count. Calls side by
  // side may have taken fewer buffers than they were counted for, and calls
  // that never needed one none.
  void KeepKnown() { buffers_ = known_; }

  // For calls side by side, whose mappings cannot tell which of them made
  // what: the most threads, at most `threads`, a call can be given beside the
  // calls in flight, each counted at the most it may map whatever the library
  // has made, when `headroom` bytes can still be mapped; 0 when that would
  // come close to the headroom (all of them taking more than half of it).
  // `most` is what the grant counts, until LeftBeside gives it back.
  int GrantBeside(int threads, uint64_t headroom, uint64_t& most);
  void LeftBeside(uint64_t most) { reserved_ -= most < reserved_ ? most : reserved_; }
  // What the calls granted beside others may still map at most.
  uint64_t Reserved() const { return reserved_; }

  // Callers that can be inside the library at once without a new buffer,
  // while every call runs on one thread.
  uint64_t FreeCallerBuffers() const;

  // In the child of a fork: the pool's threads are gone (the library stops
  // them before a fork; the child starts them again, all at once, with fresh
  // stacks), and so are the calls of the parent's other threads.
  void Forked() {
    started_ = 1;
    reserved_ = 0;
  }

 private:
  BlasFootprint footprint_;
  uint64_t buffers_ = 0;  // made by the library
  uint64_t known_ = 0;    // of them, seen made
  uint64_t pool_ = 1;     // the library's pool size, the caller included
  uint64_t started_ = 1;  // of them running now
  uint64_t worked_ = 1;   // the most threads a call has been given
  uint64_t reserved_ = 0;  // by calls granted beside others, in flight

  // The most a call on `threads` threads may map, buffers made or not.
  uint64_t MostBytes(int threads) const;
  uint64_t PoolBytes(int threads) const;
  void Started(int threads);
};

}  // namespace velorin::platform
