#include "platform/fork.h"

#include <pthread.h>

#include <atomic>

#include "platform/host.h"

namespace velorin::platform {

// Runs first in the child of every fork.
void RemakeForkFreshObjects();

namespace {

std::atomic<uint64_t> gForkGeneration{0};

// Threads inside at least one hold; a thread's nested holds count once.
std::atomic<uint64_t> gHolders{0};
// From the start of a fork's drain until the fork has returned: holds of the
// library kind wait. Long library calls, back to back on several threads,
// would otherwise keep the count from ever reaching zero.
std::atomic<bool> gPending{false};
// From the fork's own handler until the fork has returned: every hold waits.
std::atomic<bool> gClosed{false};
// Guard the waits on the three above; made afresh in a child.
pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gChanged = PTHREAD_COND_INITIALIZER;

// The objects a child makes afresh, newest first; pushed without a lock, as
// function-local objects are made on whichever thread first uses them.
std::atomic<ForkFreshBase*> gFresh{nullptr};

thread_local uint32_t tHolds = 0;
thread_local bool tDraining = false;  // this thread's fork set gPending

// A forking thread inside a hold of its own waits only for the others.
uint64_t OwnHolds() { return tHolds > 0 ? 1 : 0; }

void Broadcast() {
  pthread_mutex_lock(&gMutex);
  pthread_cond_broadcast(&gChanged);
  pthread_mutex_unlock(&gMutex);
}

void Uncount() {
  // The last one out tells a draining fork.
  if (gHolders.fetch_sub(1) == 1 && gPending.load()) Broadcast();
}

// Under gMutex.
void WaitForHolders() {
  while (gHolders.load() != OwnHolds()) pthread_cond_wait(&gChanged, &gMutex);
}

// Under gMutex: another thread's fork passes first.
void StartDrain() {
  while (gPending.load() && !tDraining) pthread_cond_wait(&gChanged, &gMutex);
  gPending.store(true);
  tDraining = true;
}

void CloseGate() {
  pthread_mutex_lock(&gMutex);
  if (!tDraining) StartDrain();
  gClosed.store(true);
  WaitForHolders();
  // Kept locked across the fork: the child finds no waiter inside.
}

void Reopen() {
  gClosed.store(false);
  gPending.store(false);
  tDraining = false;
}

void OpenGateInParent() {
  Reopen();
  pthread_cond_broadcast(&gChanged);
  pthread_mutex_unlock(&gMutex);
}

// The child is alone: the records of the parent's waiters are made afresh.
void OpenGateInChild() {
  RemakeForkFreshObjects();
  pthread_mutex_init(&gMutex, nullptr);
  pthread_cond_init(&gChanged, nullptr);
  gHolders.store(OwnHolds());
  Reopen();
  gForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

void Register() {
  static const bool registered = [] {
    pthread_atfork(CloseGate, OpenGateInParent, OpenGateInChild);
    return true;
  }();
  static_cast<void>(registered);
}

bool TurnedAway(bool library) { return gClosed.load() || (library && gPending.load()); }

void Enter(bool library) {
  if (tHolds > 0) {
    ++tHolds;
    return;
  }
  Register();
  for (;;) {
    // Counted before looking: a fork that starts now waits for this hold.
    gHolders.fetch_add(1);
    if (!TurnedAway(library)) break;
    Uncount();
    // A thread that holds the interpreter lock gives it up meanwhile: the
    // forking thread takes it back before it forks.
    Blocking([library] {
      pthread_mutex_lock(&gMutex);
      while (TurnedAway(library)) pthread_cond_wait(&gChanged, &gMutex);
      pthread_mutex_unlock(&gMutex);
    });
  }
  tHolds = 1;
}

bool TryEnter() {
  if (tHolds > 0) {
    ++tHolds;
    return true;
  }
  Register();
  gHolders.fetch_add(1);
  if (TurnedAway(false)) {
    Uncount();
    return false;
  }
  tHolds = 1;
  return true;
}

void Leave() {
  if (--tHolds == 0) Uncount();
}

}  // namespace

void RemakeForkFreshObjects() {
  for (ForkFreshBase* object = gFresh.load(); object != nullptr; object = object->next_) {
    object->remake_(object);
  }
}

void ForkFreshBase::Enlist(void (*remake)(ForkFreshBase*)) {
  // The child handler that makes them afresh is registered before the first.
  Register();
  remake_ = remake;
  next_ = gFresh.load();
  while (!gFresh.compare_exchange_weak(next_, this)) {
  }
}

uint64_t ForkGeneration() {
  Register();
  return gForkGeneration.load(std::memory_order_relaxed);
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  Register();  // the fresh objects come first in a child
  pthread_atfork(prepare, parent, child);
}

void DrainBeforeFork() {
  Register();
  pthread_mutex_lock(&gMutex);
  StartDrain();
  WaitForHolders();
  pthread_mutex_unlock(&gMutex);
}

void EndDrainAfterFork() {
  if (!tDraining) return;
  pthread_mutex_lock(&gMutex);
  Reopen();
  pthread_cond_broadcast(&gChanged);
  pthread_mutex_unlock(&gMutex);
}

HoldOffFork::HoldOffFork() { Enter(true); }

HoldOffFork::~HoldOffFork() { Leave(); }

void ForkSafeMutex::lock() {
  Enter(false);
  mutex_.lock();
}

bool ForkSafeMutex::try_lock() {
  if (!TryEnter()) return false;
  if (mutex_.try_lock()) return true;
  Leave();
  return false;
}

void ForkSafeMutex::unlock() {
  mutex_.unlock();
  Leave();
}

}  // namespace velorin::platform
