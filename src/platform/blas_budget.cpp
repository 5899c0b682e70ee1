#include "platform/blas_budget.h"

#include <algorithm>
#include <limits>

namespace velorin::platform {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t Mul(uint64_t a, uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }
uint64_t Add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

uint64_t BlasBudget::NewBuffers(uint64_t callers, int threads) const {
  const uint64_t t = static_cast<uint64_t>(std::max(threads, 1));
  // Pool threads hold buffers only while they work for a call, and never
  // more of them than have worked at once.
  const uint64_t holders = Add(callers, std::max(worked_, t) - 1);
  return holders > buffers_ ? holders - buffers_ : 0;
}

// What a call on `threads` threads maps beside its buffers.
uint64_t BlasBudget::PoolBytes(int threads) const {
  const uint64_t t = static_cast<uint64_t>(std::max(threads, 1));
  if (t == 1) return 0;
  // Growing starts the new threads; a stopped pool starts all of its own.
  const uint64_t running = std::max(pool_, t);
  const uint64_t stacks = running > started_ ? Mul(running - started_, footprint_.stack) : 0;
  return Add(stacks, footprint_.job_table);
}

uint64_t BlasBudget::NewBytes(uint64_t callers, int threads) const {
  return Add(Mul(NewBuffers(callers, threads), footprint_.buffer), PoolBytes(threads));
}

uint64_t BlasBudget::MostBytes(int threads) const {
  const uint64_t t = static_cast<uint64_t>(std::max(threads, 1));
  return Add(Add(Mul(t, footprint_.buffer), PoolBytes(threads)), footprint_.margin);
}

void BlasBudget::Started(int threads) {
  if (threads < 2) return;
  const uint64_t t = static_cast<uint64_t>(threads);
  pool_ = std::max(pool_, t);
  started_ = pool_;
  worked_ = std::max(worked_, t);
}

int BlasBudget::Grant(uint64_t callers, int threads, uint64_t headroom) {
  for (int t = std::max(threads, 1); t >= 1; --t) {
    const uint64_t bytes = NewBytes(callers, t);
    // More threads only speed a call up, and what the pool maps it keeps:
    // they may take no more than half of what is left.
    const uint64_t room = t > 1 ? headroom / 2 : headroom;
    if (bytes == 0 || Add(bytes, footprint_.margin) <= room) {
      Started(t);
      return t;
    }
  }
  return 0;
}

int BlasBudget::GrantBeside(int threads, uint64_t headroom, uint64_t& most) {
  for (int t = std::max(threads, 1); t >= 1; --t) {
    const uint64_t bytes = MostBytes(t);
    if (Add(reserved_, bytes) <= headroom / 2) {
      Started(t);
      reserved_ += bytes;
      most = bytes;
      return t;
    }
  }
  return 0;
}

uint64_t BlasBudget::FreeCallerBuffers() const {
  return buffers_ >= worked_ - 1 ? buffers_ - (worked_ - 1) : 0;
}

}  // namespace velorin::platform
