// fork() copies only the calling thread into the child. Objects shared with
// other threads learn here that they were copied into such a child, and the
// locks they share come back free there.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>

namespace velorin::platform {

// Bumped in the child of every fork, before fork returns there: an object
// that keeps the value it saw at its creation knows when it was inherited.
uint64_t ForkGeneration();

// Runs `prepare` on the forking thread before every fork, and `parent` or
// `child` after it in the respective process.
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

// Readies the next fork of the calling thread: holds of the library kind
// (HoldOffFork) no longer start, and this waits until no hold of any kind is
// in flight. A thread already holding one still takes more, so that it never
// waits for the fork that waits for it. The fork itself then waits only for
// the brief holds that start meanwhile. For the host's hook before a fork,
// called with the interpreter free to run other threads; a fork without it
// does the same wait itself.
void DrainBeforeFork();

// After the fork, in the parent: lets the holds go on should the fork that
// DrainBeforeFork readied never have come (the fork itself does this too).
void EndDrainAfterFork();

// While one exists, a fork waits. For calls into a library that keeps locks
// of its own and does not expect fork (a decomposition, a product): the child
// must not find them held. Where a fork is pending, a new one waits for it to
// pass, with the interpreter free if the thread holds it.
class HoldOffFork {
 public:
  HoldOffFork();
  HoldOffFork(const HoldOffFork&) = delete;
  HoldOffFork& operator=(const HoldOffFork&) = delete;
  ~HoldOffFork();
};

// A mutex that no fork copies while it is held: a fork waits until no thread
// holds one, so that in the child each is free and what it guards is whole.
// Hold one only briefly, and never while waiting for the interpreter lock
// (the forking thread holds it) or for another thread. Taking one waits only
// for a fork under way, never for one still draining: it may be taken under
// other locks that a thread with the interpreter lock waits for.
class ForkSafeMutex {
 public:
  ForkSafeMutex() = default;
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
};

// Process-wide synchronisation state (locks, condition variables and what
// they guard) that the parent's other threads may be using when it forks:
// holding a lock, waiting on a condition variable. The child of every fork
// gets a fresh object, made before fork returns there and before any other
// child handler of ours runs; the object is never destroyed, since an exit
// could otherwise destroy a copy that still lists waiters no child thread
// will ever wake (pthread_cond_destroy waits for them for ever). For objects
// of static storage duration only; `T` is made by its default constructor,
// which must not throw (a child handler cannot report it).
class ForkFreshBase {
 public:
  ForkFreshBase(const ForkFreshBase&) = delete;
  ForkFreshBase& operator=(const ForkFreshBase&) = delete;

 protected:
  ForkFreshBase() = default;
  ~ForkFreshBase() = default;
  // Adds the object to those made afresh in a child.
  void Enlist(void (*remake)(ForkFreshBase*));

 private:
  friend void RemakeForkFreshObjects();
  void (*remake_)(ForkFreshBase*) = nullptr;
  ForkFreshBase* next_ = nullptr;
};

template <class T>
class ForkFresh : ForkFreshBase {
  static_assert(std::is_nothrow_default_constructible_v<T>);

 public:
  ForkFresh() {
    ::new (static_cast<void*>(storage_)) T();
    Enlist(&Remake);
  }

  T& operator*() { return *Get(); }
  T* operator->() { return Get(); }

 private:
  T* Get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  // The parent's copy is dropped, not destroyed.
  static void Remake(ForkFreshBase* self) {
    ::new (static_cast<void*>(static_cast<ForkFresh*>(self)->storage_)) T();
  }

  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace velorin::platform
