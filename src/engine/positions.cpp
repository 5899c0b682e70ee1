// Moving qubits along the chain: every move is a sequence of adjacent
// exchanges, each a two-site update, so truncation applies to each of them.
#include <algorithm>
#include <stdexcept>

#include "engine/mps_simulator.h"

namespace velorin {

namespace {
// The fixed text of an index outside a vector.
constexpr const char* kInvalidSubscript = "invalid vector subscript";
}  // namespace

// Throws the same out_of_range text as a failed vector index, both for a position past n_ and for
// one past the chain when the chain is shorter.
void MpsSimulator::RequirePosition(uint64_t position) const {
  if (position >= n_ || position >= chain_.size()) throw std::out_of_range(kInvalidSubscript);
}

// Until the first reset there is no chain to work on.
void MpsSimulator::RequireChain() const {
  // All four containers must have exactly n_ entries, bonds_ included.
  if (chain_.size() != n_ || bonds_.size() != n_ || position_to_qubit_.size() != n_ ||
      qubit_to_position_.size() != n_) {
    throw std::out_of_range(kInvalidSubscript);
  }
}

// Precondition: position_to_qubit_ holds every qubit 0 .. n_ - 1 exactly once; otherwise some
// entries stay stale or the write goes out of range.
void MpsSimulator::RebuildQubitToPosition() {
  for (size_t p = 0; p < position_to_qubit_.size(); ++p) {
    qubit_to_position_[static_cast<size_t>(position_to_qubit_[p])] = static_cast<int64_t>(p);
  }
}

// Results come back in the order the qubits were given. A qubit at or past the map's size throws
// before its position is read.
std::vector<uint64_t> MpsSimulator::PositionsOf(const std::vector<uint64_t>& qubits) const {
  std::vector<uint64_t> positions(qubits.size());
  for (size_t i = 0; i < qubits.size(); ++i) {
    if (qubits[i] >= qubit_to_position_.size()) throw std::out_of_range(kInvalidSubscript);
    positions[i] = static_cast<uint64_t>(qubit_to_position_[qubits[i]]);
  }
  return positions;
}

// Precondition: lo + 1 is a valid position. The swap runs as a two-site update, so it is truncated
// like any gate, and only then are both maps updated.
void MpsSimulator::ExchangeAdjacent(uint64_t lo) {
  static const Matrix kPlaceholder = Matrix::Zero(1, 1);
  ApplyTwoSiteGate(lo, kind::kSwap, kPlaceholder, false);
  std::swap(position_to_qubit_[lo], position_to_qubit_[lo + 1]);
  // Only the two exchanged qubits change places.
  qubit_to_position_[static_cast<size_t>(position_to_qubit_[lo])] = static_cast<int64_t>(lo);
  qubit_to_position_[static_cast<size_t>(position_to_qubit_[lo + 1])] = static_cast<int64_t>(lo + 1);
}

void MpsSimulator::SwapPositions(uint64_t a, uint64_t b) {
  RequirePosition(a);
  RequirePosition(b);
  if (a == b) return;
  const uint64_t lo = std::min(a, b);
  const uint64_t hi = std::max(a, b);
  if (hi == lo + 1) {
    ExchangeAdjacent(lo);
    return;
  }
  // Example with a = 1, b = 4: exchanges at 1, 2, 3 carry the qubit from 1 to 4 and shift the
  // qubits at 2..4 down one. Exchanges at 3 and 2 then carry b's qubit from 3 to 1, putting the
  // middle qubits back. That is 2(hi - lo) - 1 = 5 exchanges.
  for (uint64_t j = lo; j < hi; ++j) ExchangeAdjacent(j);          // lo's qubit up to hi
  for (uint64_t j = hi - 1; j > lo; --j) ExchangeAdjacent(j - 1);  // hi's qubit down to lo
}

void MpsSimulator::MoveQubit(uint64_t source, uint64_t target) {
  RequirePosition(source);
  RequirePosition(target);
  // At most one of the two loops runs. For source 5 and target 2, exchanges at 4, 3, 2 land the
  // qubit on 2 and push the qubits at 2..4 to 3..5.
  for (uint64_t a = source; a > target; --a) ExchangeAdjacent(a - 1);
  for (uint64_t a = source; a < target; ++a) ExchangeAdjacent(a);
}

void MpsSimulator::RestoreQubitOrder() {
  RequireChain();
  if (n_ < 2) return;
  // Positions below i already hold qubits 0 .. i - 1, so qubit i is searched for only above i and
  // bubbled down. Once n_ - 1 qubits are placed, the last one is placed too.
  for (uint64_t i = 0; i + 1 < n_; ++i) {
    uint64_t j = i + 1;
    while (j < n_ && position_to_qubit_[j] != static_cast<int64_t>(i)) ++j;
    if (j == n_) continue;  // already at position i
    for (; j > i; --j) ExchangeAdjacent(j - 1);
  }
}

void MpsSimulator::FindCentralizedIndices(const std::vector<uint64_t>& positions,
                                          std::vector<uint64_t>& sorted,
                                          std::vector<uint64_t>& targets) {
  sorted = positions;
  if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
  if (positions.size() <= 1) {
    targets = positions;
    return;
  }
  const uint64_t count = sorted.size();
  // Example: positions {7, 2, 5} sort to {2, 5, 7}; mid = 1 and first = 5 - 1 = 4, giving targets
  // {4, 5, 6}. For {3, 8}, mid = 0 and the targets are {3, 4}.
  const uint64_t mid = (count - 1) / 2;
  // Distinct positions: at least `mid` of them lie below the median.
  const uint64_t first = sorted[mid] - mid;
  targets.resize(count);
  for (uint64_t i = 0; i < count; ++i) targets[i] = first + i;
}

void MpsSimulator::CentralizeQubits(const std::vector<uint64_t>& positions,
                                    std::vector<uint64_t>& targets) {
  std::vector<uint64_t> sorted;
  FindCentralizedIndices(positions, sorted, targets);
  const size_t count = sorted.size();
  if (count < 2) return;
  const size_t mid = (count - 1) / 2;
  // The median and the qubits above it move left, in ascending order; then the qubits below it
  // move right, in descending order. Each move only shifts qubits lying between its source and
  // target, and none of them is placed yet or still waiting. So the sorted positions stay valid
  // without being recomputed.
  for (size_t i = mid; i < count; ++i) MoveQubit(sorted[i], targets[i]);
  for (size_t i = mid; i-- > 0;) MoveQubit(sorted[i], targets[i]);
}

// Each value's rank is its index among the sorted values, so equal values share the lowest rank.
// For example, {9, 3, 5} gives {2, 0, 1}.
void RankPositions(const std::vector<uint64_t>& values, std::vector<uint64_t>& ranks) {
  std::vector<uint64_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  ranks.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    ranks[i] = static_cast<uint64_t>(std::lower_bound(sorted.begin(), sorted.end(), values[i]) -
                                     sorted.begin());
  }
}

}  // namespace velorin
