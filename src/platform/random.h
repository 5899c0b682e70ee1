// The system's source of non-deterministic random numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velorin::platform {

// Draws from the random device into words[0..count); words it could not
// fill are 0, so that callers that mix in other sources still get a seed.
// Returns how many words the device filled.
size_t RandomDeviceFill(uint32_t* words, size_t count);

// Draws from the random device in a fresh seed.
inline constexpr size_t kDeviceEntropyWords = 8;

// The words a run's streams are seeded from when the caller gives none:
// kDeviceEntropyWords draws from the random device, then the wall and the
// steady clock in nanoseconds, the process id and a count of the calls in
// this process. Two calls give different words even when the device fails,
// in one process or in two (a forked child included).
std::vector<uint32_t> FreshEntropy();

}  // namespace velorin::platform
