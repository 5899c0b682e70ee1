#include "circuit/registers.h"

#include <mutex>
#include <vector>

#include "platform/fork.h"
#include "platform/random.h"

namespace velorin {

int32_t gNextQubitIndex = 0;
int32_t gNextAncillaIndex = 0;
int32_t gNextClbitIndex = 0;
int32_t gQregNameCounter = 0;
int32_t gAncillaNameCounter = 0;
int32_t gCregNameCounter = 0;

uint64_t NewRegisterIdentity() {
  // Serial numbers under a salt drawn once per process, and again in a forked
  // child, whose serials go on from the parent's. Mixing is a bijection, so
  // one process never gives an identity twice.
  static platform::ForkSafeMutex mutex;
  static uint64_t salt = 0;
  static uint64_t salted_in = ~uint64_t{0};
  static uint64_t serial = 0;
  std::lock_guard<platform::ForkSafeMutex> lock(mutex);
  const uint64_t generation = platform::ForkGeneration();
  if (salted_in != generation) {
    const std::vector<uint32_t> words = platform::FreshEntropy();
    salt = 0;
    for (uint32_t word : words) salt = salt * 0x100000001b3u ^ word;
    salted_in = generation;
  }
  for (;;) {
    uint64_t z = salt + ++serial * 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    if (z != 0) return z;
  }
}

}  // namespace velorin
