// Read-outs of a large state: amplitudes of chosen basis states, Pauli
// expectation values, bonds and entanglement per cut, and what the splits
// dropped. None builds 2^n numbers.
//
// With A_p(s) a site's factor times its right bond, a term is read between
// the environment left of its first position and the one right of its last.
// While no split has dropped anything the chain is canonical: these are the
// squared bond on the left and the identity on the right, and a term costs
// the positions it spans alone. Splits that drop weight leave the form only
// nearly canonical, so then the environments are contracted: the right ones
// once per call, the left one as the terms are read from left to right.
#include "circuit/eigen_core.h"
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

#include "circuit/errors.h"
#include "engine/mps_simulator.h"
#include "engine/svd.h"
#include "platform/memory.h"

namespace velorin {

namespace {

// A value whose square, relative to the largest, is at or below this is
// rounding of the decomposition, not state: it counts as nothing dropped.
constexpr double kRoundingFloor = 1e-26;
constexpr double kHalfPi = 1.5707963267948966;

Eigen::Index Idx(uint64_t value) { return static_cast<Eigen::Index>(value); }

// Pauli codes as ParseObservable gives them.
constexpr uint8_t kPauliI = 0;
constexpr uint8_t kPauliX = 1;
constexpr uint8_t kPauliY = 2;
constexpr uint8_t kPauliZ = 3;

// The chain as the read-outs contract it: A_p(s) = factor s of position p
// times the bond on its right (none after the last position), and its adjoint.
class SiteView {
 public:
  explicit SiteView(const MpsSimulator& engine) : engine_(engine) {
    const uint64_t n = engine.num_qubits();
    const auto& chain = engine.chain();
    Eigen::Index left = 1;
    for (uint64_t p = 0; p < n; ++p) {
      const std::vector<Matrix>& f = chain[p].factors;
      // Every bond holds one value per column of the factors on its left,
      // as the engine and the byte form's decoder make them.
      const bool fits = f.size() == 2 && f[0].rows() == left && f[1].rows() == left &&
                        f[0].cols() > 0 && f[1].cols() == f[0].cols() &&
                        (p + 1 < n ? engine.bonds()[p].size() == static_cast<size_t>(f[0].cols())
                                   : f[0].cols() == 1);
      if (!fits) throw std::logic_error("chain tensors of mismatched shapes");
      left = f[0].cols();
    }
  }

  // A_p(0), A_p(1) and their adjoints into `a` and `ah`.
  void Load(uint64_t p, Matrix a[2], Matrix ah[2]) const {
    const uint64_t n = engine_.num_qubits();
    const BondValues* bond = p + 1 < n ? &engine_.bonds()[p] : nullptr;
    for (int s = 0; s < 2; ++s) {
      a[s] = engine_.chain()[p].factors[static_cast<size_t>(s)];
      if (bond != nullptr && !IsProductBond(*bond)) {
        const Eigen::Index count = std::min<Eigen::Index>(a[s].cols(), Idx(bond->size()));
        for (Eigen::Index j = 0; j < count; ++j) a[s].col(j) *= (*bond)[static_cast<size_t>(j)];
      }
      ah[s] = a[s].adjoint();
    }
  }

 private:
  const MpsSimulator& engine_;
};

// Refuses storage that cannot exist before any of it is allocated.
void RequireBytes(double bytes) {
  const uint64_t available = platform::AvailablePhysicalMemory();
  if (!(bytes < 1.8e19) || (available != 0 && bytes > static_cast<double>(available))) {
    throw MemoryAllocError();
  }
}

// tr(a b) without forming the product.
Complex TraceOfProduct(const Matrix& a, const Matrix& b) {
  return (a.array() * b.transpose().array()).sum();
}

// The weight of a Pauli's entry (s, s') where it is not zero.
Complex PauliEntry(uint8_t pauli, int s, int t) {
  const Complex zero(0.0, 0.0);
  switch (pauli) {
    case kPauliX: return s != t ? Complex(1.0, 0.0) : zero;
    case kPauliY: return s == t ? zero : s == 0 ? Complex(0.0, -1.0) : Complex(0.0, 1.0);
    case kPauliZ: return s != t ? zero : s == 0 ? Complex(1.0, 0.0) : Complex(-1.0, 0.0);
    default: return s == t ? Complex(1.0, 0.0) : zero;
  }
}

// The products a Pauli transfer of an environment e is made of, formed as
// they are needed. A left transfer (x = A^H, y = A) gives
// sum P(s, s') A(s)^H e A(s'), a right one (x = A, y = A^H)
// sum P(s, s') A(s') e A(s)^H; diagonal[s] holds the term of s' = s and
// cross[s] that of s' = 1 - s.
struct Transfer {
  Matrix ey[2];
  Matrix diagonal[2];
  Matrix cross[2];
  bool have_diagonal = false;
  bool have_cross = false;

  void Start(const Matrix x[2], const Matrix& e, const Matrix y[2], bool left) {
    // Left: e A(s); right: A(s) e.
    for (int s = 0; s < 2; ++s) {
      if (left) {
        MultiplyInto(e, y[s], ey[s]);
      } else {
        MultiplyInto(x[s], e, ey[s]);
      }
    }
    have_diagonal = have_cross = false;
  }
  // The same with the identity for e.
  void StartWithoutEnvironment(const Matrix x[2], const Matrix y[2], bool left) {
    for (int s = 0; s < 2; ++s) ey[s] = left ? y[s] : x[s];
    have_diagonal = have_cross = false;
  }
  Matrix Apply(uint8_t pauli, const Matrix x[2], const Matrix y[2], bool left) {
    const bool diagonal_kind = pauli == kPauliI || pauli == kPauliZ;
    if (diagonal_kind && !have_diagonal) {
      for (int s = 0; s < 2; ++s) {
        if (left) {
          MultiplyInto(x[s], ey[s], diagonal[s]);
        } else {
          MultiplyInto(ey[s], y[s], diagonal[s]);
        }
      }
      have_diagonal = true;
    }
    if (!diagonal_kind && !have_cross) {
      for (int s = 0; s < 2; ++s) {
        if (left) {
          MultiplyInto(x[s], ey[1 - s], cross[s]);
        } else {
          MultiplyInto(ey[1 - s], y[s], cross[s]);
        }
      }
      have_cross = true;
    }
    if (diagonal_kind) {
      return pauli == kPauliI ? Matrix(diagonal[0] + diagonal[1])
                              : Matrix(diagonal[0] - diagonal[1]);
    }
    // cross[s] pairs bra value s with ket value 1 - s.
    return PauliEntry(pauli, 0, 1) * cross[0] + PauliEntry(pauli, 1, 0) * cross[1];
  }
};

// The terms as a tree of their factors from the left: terms that begin alike
// share the environment of what they share. A node's `value` is the summed
// coefficient of the terms that end with it.
struct TermTree {
  struct Node {
    uint64_t position = 0;
    uint8_t pauli = kPauliI;
    Complex value{0.0, 0.0};
    std::map<std::pair<uint64_t, uint8_t>, uint32_t> children;
  };
  std::vector<Node> nodes{Node{}};

  void Add(const std::vector<std::pair<uint64_t, uint8_t>>& factors, Complex coefficient) {
    uint32_t at = 0;
    for (const auto& factor : factors) {
      auto found = nodes[at].children.find(factor);
      if (found == nodes[at].children.end()) {
        const uint32_t next = static_cast<uint32_t>(nodes.size());
        nodes[at].children.emplace(factor, next);
        Node node;
        node.position = factor.first;
        node.pauli = factor.second;
        nodes.push_back(std::move(node));
        at = next;
      } else {
        at = found->second;
      }
    }
    nodes[at].value += coefficient;
  }
};

// Reads a sum of terms against the right environments' closings.
class TermReader {
 public:
  // `left_weights`: on a canonical chain, the environment before position q
  // is diag(bond q - 1)^2, and the terms need no sweep from the left.
  TermReader(const SiteView& view, const TermTree& tree,
             const std::map<std::pair<uint64_t, uint8_t>, Matrix>& closings,
             const std::vector<BondValues>* left_weights)
      : view_(view), tree_(tree), closings_(closings), left_weights_(left_weights) {}

  // sum of value * tr(env_before(position) K_P(position)) over the subtree
  // of `node`, whose environment `e` stands before position `start`.
  Complex Read(uint32_t node, Matrix e, uint64_t start) {
    Complex total(0.0, 0.0);
    const auto& children = tree_.nodes[node].children;
    uint64_t cursor = start;
    Matrix a[2], ah[2];
    for (auto it = children.begin(); it != children.end();) {
      const uint64_t q = it->first.first;
      if (node == 0 && left_weights_ != nullptr) {
        e = CanonicalEnvironment(q);
        cursor = q;
      }
      for (; cursor < q; ++cursor) e = Advance(cursor, e, a, ah);
      auto group_end = it;
      while (group_end != children.end() && group_end->first.first == q) ++group_end;
      const bool more = group_end != children.end();
      bool loaded = false;
      Transfer transfer;
      for (auto c = it; c != group_end; ++c) {
        const TermTree::Node& child = tree_.nodes[c->second];
        if (child.value != Complex(0.0, 0.0)) {
          total += child.value * TraceOfProduct(e, closings_.at({q, child.pauli}));
        }
        if (child.children.empty()) continue;
        if (!loaded) {
          view_.Load(q, a, ah);
          transfer.Start(ah, e, a, true);
          loaded = true;
        }
        total += Read(c->second, transfer.Apply(child.pauli, ah, a, true), q + 1);
      }
      if (more && !(node == 0 && left_weights_ != nullptr)) {
        if (loaded) {
          e = transfer.Apply(kPauliI, ah, a, true);
        } else {
          e = Advance(q, e, a, ah);
        }
        cursor = q + 1;
      }
      it = group_end;
    }
    return total;
  }

 private:
  Matrix CanonicalEnvironment(uint64_t q) const {
    if (q == 0) return Matrix::Ones(1, 1);
    const BondValues& bond = (*left_weights_)[q - 1];
    Eigen::VectorXd squares(static_cast<Eigen::Index>(bond.size()));
    for (size_t j = 0; j < bond.size(); ++j) {
      squares[static_cast<Eigen::Index>(j)] = bond[j] * bond[j];
    }
    return squares.cast<Complex>().asDiagonal();
  }

  Matrix Advance(uint64_t p, const Matrix& e, Matrix a[2], Matrix ah[2]) const {
    view_.Load(p, a, ah);
    Transfer transfer;
    transfer.Start(ah, e, a, true);
    return transfer.Apply(kPauliI, ah, a, true);
  }

  const SiteView& view_;
  const TermTree& tree_;
  const std::map<std::pair<uint64_t, uint8_t>, Matrix>& closings_;
  const std::vector<BondValues>* left_weights_;
};

}  // namespace

// ---- what the splits dropped ----

void MpsSimulator::NoteSplit(double dropped) {
  if (!(dropped > 0.0)) return;
  const double weight = std::min(dropped, 1.0);
  truncation_.canonical = false;
  truncation_.discarded_weight += weight;
  truncation_.fidelity *= 1.0 - weight;
  truncation_.angle = std::min(kHalfPi, truncation_.angle + std::asin(std::sqrt(weight)));
}

void MpsSimulator::NoteProjection(double probability) {
  const double angle = truncation_.angle;
  if (angle == 0.0) return;
  // Phase-aligned distance of the held and the exact state, then the bound
  // on it after both are projected and renormalised (see the README).
  const double d = 2.0 * std::sin(angle / 2.0);
  const double a = std::sqrt(std::max(probability, 0.0));
  const double denominator = a + std::max(a - d, 0.0);
  const double after = denominator > 0.0 ? 2.0 * d / denominator : 2.0;
  truncation_.angle = after >= std::sqrt(2.0) ? kHalfPi : 2.0 * std::asin(after / 2.0);
}

double SplitDroppedWeight(const Eigen::VectorXd& values, Eigen::Index keep) {
  if (keep >= values.size() || values.size() == 0) return 0.0;
  double kept = 0.0;
  for (Eigen::Index i = 0; i < keep; ++i) kept += values[i] * values[i];
  const double largest = values[0] * values[0];
  double dropped = 0.0;
  for (Eigen::Index i = keep; i < values.size(); ++i) {
    const double w = values[i] * values[i];
    if (w > largest * kRoundingFloor) dropped += w;
  }
  const double total = kept + dropped;
  return total > 0.0 ? dropped / total : 0.0;
}

double MpsSimulator::ExpectationBound(const PauliSum& observable) const {
  double norm = 0.0;
  for (const PauliTerm& term : observable.terms) {
    if (!term.factors.empty()) norm += std::abs(term.coefficient);
  }
  if (truncation_.angle == 0.0 || norm == 0.0) return 0.0;
  return 2.0 * norm * std::sin(truncation_.angle);
}

// ---- amplitudes ----

std::vector<Complex> MpsSimulator::GetBasisAmplitudes(const std::vector<BasisState>& states) const {
  RequireChain();
  const SiteView view(*this);  // checks the shapes
  std::vector<Complex> amplitudes(states.size());
  Matrix row, next;
  for (size_t d = 0; d < states.size(); ++d) {
    const BasisState& bits = states[d];
    if (bits.size() != n_) throw std::invalid_argument("a state of another width");
    auto value_at = [&](uint64_t p) {
      return static_cast<size_t>(bits[static_cast<size_t>(position_to_qubit_[p])]);
    };
    row = chain_[0].factors[value_at(0)];
    for (uint64_t p = 1; p < n_; ++p) {
      const BondValues& bond = bonds_[p - 1];
      const Eigen::Index count = std::min<Eigen::Index>(row.cols(), Idx(bond.size()));
      for (Eigen::Index c = 0; c < count; ++c) row.col(c) *= bond[static_cast<size_t>(c)];
      next.noalias() = row * chain_[p].factors[value_at(p)];
      row.swap(next);
    }
    amplitudes[d] = row(0, 0);
  }
  return amplitudes;
}

// ---- expectation values ----

Complex MpsSimulator::GetExpectationValue(const PauliSum& observable) const {
  RequireChain();
  const SiteView view(*this);
  // Terms by chain position; identities cost nothing.
  TermTree tree;
  Complex constant(0.0, 0.0);
  std::vector<std::pair<uint64_t, uint8_t>> factors;
  for (const PauliTerm& term : observable.terms) {
    if (term.factors.empty()) {
      constant += term.coefficient;
      continue;
    }
    factors.clear();
    for (const auto& [qubit, pauli] : term.factors) {
      if (qubit >= n_) throw std::invalid_argument("a qubit out of range");
      factors.emplace_back(static_cast<uint64_t>(qubit_to_position_[qubit]), pauli);
    }
    std::sort(factors.begin(), factors.end());
    for (size_t k = 1; k < factors.size(); ++k) {
      if (factors[k].first == factors[k - 1].first) {
        throw std::invalid_argument("a qubit repeated in a term");
      }
    }
    tree.Add(factors, term.coefficient);
  }

  // The closings K_P(p) = sum P(s, s') A(s') R_p A(s)^H that the terms end
  // with, from one sweep of the right environment; K_I(0) is the norm.
  std::map<std::pair<uint64_t, uint8_t>, Matrix> closings;
  for (const TermTree::Node& node : tree.nodes) {
    if (node.value != Complex(0.0, 0.0) && &node != &tree.nodes[0]) {
      closings.emplace(std::make_pair(node.position, node.pauli), Matrix());
    }
  }
  {
    double bytes = 0.0;
    for (const auto& entry : closings) {
      const double rows = static_cast<double>(chain_[entry.first.first].factors[0].rows());
      bytes += rows * rows * sizeof(Complex);
    }
    RequireBytes(bytes);
  }
  Matrix a[2], ah[2];
  double norm = 0.0;
  const bool canonical = truncation_.canonical;
  if (canonical) {
    // The environment right of every position is the identity: each
    // closing costs its own position alone.
    uint64_t loaded = n_;
    Transfer transfer;
    for (auto& [key, closing] : closings) {
      if (key.first != loaded) {
        loaded = key.first;
        view.Load(loaded, a, ah);
        transfer.StartWithoutEnvironment(a, ah, false);
      }
      closing = transfer.Apply(key.second, a, ah, false);
    }
    if (n_ > 1) {
      for (double v : bonds_[0]) norm += v * v;
    } else {
      norm = chain_[0].factors[0].squaredNorm() + chain_[0].factors[1].squaredNorm();
    }
  } else {
    Matrix right = Matrix::Ones(1, 1);
    for (uint64_t p = n_; p-- > 0;) {
      view.Load(p, a, ah);
      Transfer transfer;
      transfer.Start(a, right, ah, false);
      for (auto it = closings.lower_bound({p, kPauliI});
           it != closings.end() && it->first.first == p; ++it) {
        it->second = transfer.Apply(it->first.second, a, ah, false);
      }
      right = transfer.Apply(kPauliI, a, ah, false);
    }
    norm = right(0, 0).real();
  }
  if (!(norm > 0.0) || !std::isfinite(norm)) throw std::logic_error("the chain holds no state");

  TermReader reader(view, tree, closings, canonical ? &bonds_ : nullptr);
  const Complex sum = reader.Read(0, Matrix::Ones(1, 1), 0);
  return constant + sum / norm;
}

// ---- bonds and entanglement ----

std::vector<uint64_t> MpsSimulator::GetBondDimensions() const {
  RequireChain();
  std::vector<uint64_t> sizes;
  for (uint64_t p = 0; p + 1 < n_; ++p) sizes.push_back(bonds_[p].size());
  return sizes;
}

std::vector<uint64_t> MpsSimulator::GetChainOrder() const {
  RequireChain();
  std::vector<uint64_t> order(n_);
  for (uint64_t p = 0; p < n_; ++p) order[p] = static_cast<uint64_t>(position_to_qubit_[p]);
  return order;
}

std::vector<double> MpsSimulator::GetEntanglementEntropy() const {
  RequireChain();
  const SiteView view(*this);
  if (n_ < 2) return {};
  if (truncation_.canonical) {
    // The bonds are the Schmidt values.
    std::vector<double> entropies(n_ - 1);
    for (uint64_t p = 0; p + 1 < n_; ++p) {
      double total = 0.0;
      for (double v : bonds_[p]) total += v * v;
      double entropy = 0.0;
      for (double v : bonds_[p]) {
        const double w = v * v / total;
        if (w > 0.0) entropy -= w * std::log2(w);
      }
      entropies[p] = total > 0.0 ? std::max(entropy, 0.0) : 0.0;
    }
    return entropies;
  }
  // Right environments of every cut, then the left one grown across them:
  // the squared Schmidt values at cut p are the eigenvalues of
  // L^(1/2) R L^(1/2), divided by their sum (the norm).
  double bytes = 0.0;
  for (uint64_t p = 0; p + 1 < n_; ++p) {
    const double cols = static_cast<double>(chain_[p].factors[0].cols());
    bytes += cols * cols * sizeof(Complex);
  }
  RequireBytes(bytes);
  std::vector<Matrix> rights(n_ - 1);
  Matrix right = Matrix::Ones(1, 1);
  Matrix a[2], ah[2];
  for (uint64_t p = n_ - 1; p > 0; --p) {
    view.Load(p, a, ah);
    Transfer transfer;
    transfer.Start(a, right, ah, false);
    right = transfer.Apply(kPauliI, a, ah, false);
    rights[p - 1] = right;
  }
  std::vector<double> entropies(n_ - 1);
  Matrix left = Matrix::Ones(1, 1);
  Eigen::SelfAdjointEigenSolver<Matrix> solver;
  for (uint64_t p = 0; p + 1 < n_; ++p) {
    view.Load(p, a, ah);
    Transfer transfer;
    transfer.Start(ah, left, a, true);
    left = transfer.Apply(kPauliI, ah, a, true);
    solver.compute(left);
    const Eigen::VectorXd roots = solver.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    const Matrix root =
        solver.eigenvectors() * roots.asDiagonal() * solver.eigenvectors().adjoint();
    const Matrix middle = root * rights[p] * root;
    solver.compute(middle, Eigen::EigenvaluesOnly);
    const Eigen::VectorXd weights = solver.eigenvalues().cwiseMax(0.0);
    const double total = weights.sum();
    double entropy = 0.0;
    if (total > 0.0) {
      for (Eigen::Index k = 0; k < weights.size(); ++k) {
        const double w = weights[k] / total;
        if (w > 0.0) entropy -= w * std::log2(w);
      }
    }
    entropies[p] = std::max(entropy, 0.0);
    rights[p] = Matrix();
  }
  return entropies;
}

}  // namespace velorin
