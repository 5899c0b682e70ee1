/*
 * Gathers seed words from the standard random device, opened once per thread. For a fresh seed it
 * appends the clocks, the process id and a per-process call count, each split into two 32-bit
 * words.
 */
#include "platform/random.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <random>

namespace velorin::platform {

size_t RandomDeviceFill(uint32_t* words, size_t count) {
  size_t filled = 0;
  try {
    // Opening the device costs far more than a draw: one per thread.
    thread_local std::random_device device;
    for (; filled < count; ++filled) words[filled] = static_cast<uint32_t>(device());
  } catch (const std::exception&) {
    // When the device throws, every word from the failed one onward is set to 0, and the count
    // returned stays at what was filled.
    for (size_t i = filled; i < count; ++i) words[i] = 0;
  }
  return filled;
}

std::vector<uint32_t> FreshEntropy() {
  static std::atomic<uint64_t> calls{0};
  std::vector<uint32_t> words(kDeviceEntropyWords);
  RandomDeviceFill(words.data(), words.size());
  auto push64 = [&words](uint64_t value) {
    words.push_back(static_cast<uint32_t>(value));
    // Low half first: 8 device words and four 64-bit values make 16 words.
    words.push_back(static_cast<uint32_t>(value >> 32));
  };
  push64(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()));
  push64(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count()));
  push64(static_cast<uint64_t>(::getpid()));
  // fetch_add alone gives each call in this process its own count, so relaxed order is enough.
  push64(calls.fetch_add(1, std::memory_order_relaxed));
  return words;
}

}  // namespace velorin::platform
