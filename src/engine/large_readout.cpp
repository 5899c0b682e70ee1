// Read-outs of a large state: amplitudes of chosen basis states, Pauli
// expectation values, bonds and entanglement per cut, and what the splits
// dropped. None builds 2^n numbers.
//
// With A_p(s) a site's factor times its right bond, a term is read between
// the environment left of its first position and the one right of its last.
// While no split has dropped anything the chain is canonical: these are the
// squared bond on the left and the identity on the right, and a term costs
// the positions it spans alone. Splits that drop weight leave the form only
// nearly canonical. Then the environments are contracted on each call: the
// right ones once per call, the left one as the terms are read from left to
// right. A state read more than once (or for its entropies) is worth more:
// a copy of the chain brought into canonical form, every site
// right-normalised by one sweep from the right with the exact environment
// left of each position beside it, read as a canonical chain is until the
// state changes.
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
  explicit SiteView(const MpsSimulator& engine) : SiteView(engine.chain(), engine.bonds(), false) {}
  // A canonical copy's sites hold their right bonds already.
  explicit SiteView(const CanonicalChain& copy) : SiteView(copy.sites, kNoBonds, true) {}

  uint64_t size() const { return sites_.size(); }
  const Matrix& Factor(uint64_t p, int s) const {
    return sites_[p].factors[static_cast<size_t>(s)];
  }

  // A_p(0), A_p(1) and their adjoints into `a` and `ah`.
  void Load(uint64_t p, Matrix a[2], Matrix ah[2]) const {
    LoadSite(p, a);
    for (int s = 0; s < 2; ++s) ah[s] = a[s].adjoint();
  }
  void LoadSite(uint64_t p, Matrix a[2]) const {
    const BondValues* bond = p + 1 < size() && !bonds_in_sites_ ? &bonds_[p] : nullptr;
    for (int s = 0; s < 2; ++s) {
      a[s] = Factor(p, s);
      if (bond != nullptr && !IsProductBond(*bond)) {
        const Eigen::Index count = std::min<Eigen::Index>(a[s].cols(), Idx(bond->size()));
        for (Eigen::Index j = 0; j < count; ++j) a[s].col(j) *= (*bond)[static_cast<size_t>(j)];
      }
    }
  }

  // <psi|psi> where the chain is canonical.
  double CanonicalNorm() const {
    double norm = 0.0;
    if (size() > 1) {
      for (double v : bonds_[0]) norm += v * v;
    } else {
      norm = Factor(0, 0).squaredNorm() + Factor(0, 1).squaredNorm();
    }
    return norm;
  }

 private:
  SiteView(const std::vector<QubitTensor>& sites, const std::vector<BondValues>& bonds,
           bool bonds_in_sites)
      : sites_(sites), bonds_(bonds), bonds_in_sites_(bonds_in_sites) {
    const uint64_t n = sites.size();
    Eigen::Index left = 1;
    for (uint64_t p = 0; p < n; ++p) {
      const std::vector<Matrix>& f = sites[p].factors;
      // Every bond holds one value per column of the factors on its left,
      // as the engine and the byte form's decoder make them.
      const bool fits = f.size() == 2 && f[0].rows() == left && f[1].rows() == left &&
                        f[0].cols() > 0 && f[1].cols() == f[0].cols() &&
                        (p + 1 < n ? bonds_in_sites || (bonds.size() > p &&
                                                        bonds[p].size() == static_cast<size_t>(f[0].cols()))
                                   : f[0].cols() == 1);
      if (!fits) throw std::logic_error("chain tensors of mismatched shapes");
      left = f[0].cols();
    }
  }

  static inline const std::vector<BondValues> kNoBonds;
  const std::vector<QubitTensor>& sites_;
  const std::vector<BondValues>& bonds_;
  const bool bonds_in_sites_;
};

// Refuses storage that cannot exist before any of it is allocated.
void RequireBytes(double bytes) {
  const uint64_t available = platform::AvailablePhysicalMemory();
  if (!(bytes < 1.8e19) || (available != 0 && bytes > static_cast<double>(available))) {
    throw MemoryAllocError();
  }
}

// Below this many rows the blocked factorisations below are left to Eigen;
// above it their products go to the BLAS, several times faster.
constexpr Eigen::Index kBlockedMinRows = 48;

// The inverse of a lower-triangular matrix with a nonzero diagonal.
Matrix LowerInverse(const Matrix& lower) {
  const Eigen::Index n = lower.rows();
  Matrix inverse = Matrix::Identity(n, n);
  if (n < kBlockedMinRows) {
    lower.triangularView<Eigen::Lower>().solveInPlace(inverse);
    return inverse;
  }
  const Eigen::Index h = n / 2;
  const Matrix top = LowerInverse(lower.topLeftCorner(h, h));
  const Matrix bottom = LowerInverse(lower.bottomRightCorner(n - h, n - h));
  Matrix product, corner;
  MultiplyInto(bottom, lower.bottomLeftCorner(n - h, h), product);
  MultiplyInto(product, top, corner);
  inverse.topLeftCorner(h, h) = top;
  inverse.bottomRightCorner(n - h, n - h) = bottom;
  inverse.bottomLeftCorner(n - h, h) = -corner;
  return inverse;
}

// The Cholesky factor of a Hermitian positive definite matrix, with its
// inverse; false where the matrix is not numerically so.
bool Cholesky(const Matrix& gram, Matrix& lower, Matrix& inverse) {
  const Eigen::Index n = gram.rows();
  if (n < kBlockedMinRows) {
    const Eigen::LLT<Matrix> llt(gram);
    if (llt.info() != Eigen::Success) return false;
    lower = llt.matrixL();
    if (!(lower.diagonal().real().minCoeff() > 0.0)) return false;
    inverse = LowerInverse(lower);
    return true;
  }
  const Eigen::Index h = n / 2;
  Matrix top, top_inverse, bottom, bottom_inverse, left, left_adjoint, rest;
  if (!Cholesky(gram.topLeftCorner(h, h), top, top_inverse)) return false;
  // L21 = G21 L11^-H, then the rest is G22 - L21 L21^H.
  MultiplyInto(gram.bottomLeftCorner(n - h, h), top_inverse.adjoint(), left);
  left_adjoint = left.adjoint();
  MultiplyInto(left, left_adjoint, rest);
  rest = gram.bottomRightCorner(n - h, n - h) - rest;
  if (!Cholesky(rest, bottom, bottom_inverse)) return false;
  lower = Matrix::Zero(n, n);
  lower.topLeftCorner(h, h) = top;
  lower.bottomLeftCorner(n - h, h) = left;
  lower.bottomRightCorner(n - h, n - h) = bottom;
  Matrix product, corner;
  MultiplyInto(bottom_inverse, left, product);
  MultiplyInto(product, top_inverse, corner);
  inverse = Matrix::Zero(n, n);
  inverse.topLeftCorner(h, h) = top_inverse;
  inverse.bottomRightCorner(n - h, n - h) = bottom_inverse;
  inverse.bottomLeftCorner(n - h, h) = -corner;
  return true;
}

// The rows of `wide` made orthonormal: wide = carried * wide afterwards.
// The engine's sites are nearly right-normalised already, so a Cholesky
// factor of the rows' Gram matrix does it in products alone, twice where the
// rows are far from orthogonal; where that fails, Householder's QR.
void OrthonormaliseRows(Matrix& wide, Matrix& carried) {
  Matrix gram, adjoint, lower, inverse, product;
  for (int pass = 0; pass < 2; ++pass) {
    adjoint = wide.adjoint();
    MultiplyInto(wide, adjoint, gram);
    if (!Cholesky(gram, lower, inverse)) break;
    const Eigen::VectorXd diagonal = lower.diagonal().real();
    if (!std::isfinite(diagonal.maxCoeff()) || !inverse.allFinite()) break;
    MultiplyInto(inverse, wide, product);
    wide.swap(product);
    if (pass == 0) {
      carried = lower;
    } else {
      MultiplyInto(carried, lower, product);
      carried.swap(product);
    }
    // A factor this close to the identity leaves the rows orthonormal to
    // rounding; a farther one is worth a second pass.
    if (pass == 0 && diagonal.maxCoeff() < 1e2 * diagonal.minCoeff()) return;
    if (pass == 1) return;
  }
  // Rank-deficient or badly conditioned: restart from what the passes left,
  // by the QR of the adjoint.
  if (carried.size() != 0 && carried.rows() == wide.rows()) wide = carried * wide;
  adjoint = wide.adjoint();
  Matrix q, r;
  ThinQr(adjoint, q, r);
  carried = r.adjoint();
  wide = q.adjoint();
}

// The state `view` holds with every site right-normalised, and the exact
// environment left of each position: O(n chi^3), once per state.
std::unique_ptr<CanonicalChain> CanonicalForm(const SiteView& view) {
  const uint64_t n = view.size();
  auto copy = std::make_unique<CanonicalChain>();
  std::vector<QubitTensor>& sites = copy->sites;
  sites.resize(n);
  Matrix a[2], wide, carried, product;
  for (uint64_t p = n; p-- > 0;) {
    view.LoadSite(p, a);
    if (p + 1 < n) {
      for (int s = 0; s < 2; ++s) {
        MultiplyInto(a[s], carried, product);
        a[s].swap(product);
      }
    }
    if (p == 0) {
      sites[0].factors = {std::move(a[0]), std::move(a[1])};
      break;
    }
    const Eigen::Index width = a[0].cols();
    wide.resize(a[0].rows(), 2 * width);
    wide.leftCols(width) = a[0];
    wide.rightCols(width) = a[1];
    carried.resize(0, 0);
    OrthonormaliseRows(wide, carried);
    sites[p].factors = {wide.leftCols(width), wide.rightCols(width)};
  }
  // Left environments: E_0 = 1, E_(p+1) = sum A(s)^H E_p A(s).
  copy->environments.resize(n);
  copy->environments[0] = Matrix::Ones(1, 1);
  Matrix ea;
  for (uint64_t p = 0; p + 1 < n; ++p) {
    Matrix next = Matrix::Zero(sites[p].factors[0].cols(), sites[p].factors[0].cols());
    for (size_t s = 0; s < 2; ++s) {
      MultiplyInto(copy->environments[p], sites[p].factors[s], ea);
      MultiplyInto(sites[p].factors[s].adjoint(), ea, product);
      next += product;
    }
    copy->environments[p + 1] = std::move(next);
  }
  double norm = 0.0;
  for (const Matrix& f : sites[0].factors) norm += f.squaredNorm();
  if (!(norm > 0.0) || !std::isfinite(norm)) throw std::logic_error("the chain holds no state");
  copy->norm = norm;
  return copy;
}

// The von Neumann entropy in bits of the distribution these weights make.
double EntropyOfWeights(const Eigen::VectorXd& weights) {
  const double total = weights.sum();
  if (!(total > 0.0)) return 0.0;
  double entropy = 0.0;
  for (Eigen::Index k = 0; k < weights.size(); ++k) {
    const double w = weights[k] / total;
    if (w > 0.0) entropy -= w * std::log2(w);
  }
  return std::max(entropy, 0.0);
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

// The products a Pauli transfer of a Hermitian environment e is made of,
// formed as they are needed. A left transfer (x = A^H, y = A) gives
// sum P(s, s') A(s)^H e A(s'), a right one (x = A, y = A^H)
// sum P(s, s') A(s') e A(s)^H; diagonal[s] holds the term of s' = s and
// cross[s] that of s' = 1 - s. `e` must outlive the last Apply.
struct Transfer {
  const Matrix* e = nullptr;  // null: the identity
  bool left = true;
  // The transfer of the identity, where it is known without products (a
  // canonical chain's): then Z costs one product.
  const Matrix* identity_result = nullptr;
  Matrix ey[2];
  bool have_ey[2] = {false, false};
  Matrix diagonal[2];
  bool have_diagonal[2] = {false, false};
  Matrix cross0;
  bool have_cross = false;

  void Start(const Matrix& environment, bool to_left) {
    e = &environment;
    left = to_left;
  }
  // The same with the identity for e.
  void StartWithoutEnvironment(bool to_left) {
    e = nullptr;
    left = to_left;
  }
  // Left: e A(s); right: A(s) e.
  const Matrix& EnvironmentTimes(int s, const Matrix x[2], const Matrix y[2]) {
    if (e == nullptr) return left ? y[s] : x[s];
    if (!have_ey[s]) {
      if (left) {
        MultiplyInto(*e, y[s], ey[s]);
      } else {
        MultiplyInto(x[s], *e, ey[s]);
      }
      have_ey[s] = true;
    }
    return ey[s];
  }
  const Matrix& Diagonal(int s, const Matrix x[2], const Matrix y[2]) {
    if (!have_diagonal[s]) {
      if (s == 1 && identity_result != nullptr) {
        diagonal[1] = *identity_result - Diagonal(0, x, y);
      } else if (left) {
        MultiplyInto(x[s], EnvironmentTimes(s, x, y), diagonal[s]);
      } else {
        MultiplyInto(EnvironmentTimes(s, x, y), y[s], diagonal[s]);
      }
      have_diagonal[s] = true;
    }
    return diagonal[s];
  }
  Matrix Apply(uint8_t pauli, const Matrix x[2], const Matrix y[2]) {
    if (pauli == kPauliI) {
      if (identity_result != nullptr) return *identity_result;
      return Diagonal(0, x, y) + Diagonal(1, x, y);
    }
    if (pauli == kPauliZ) return Diagonal(0, x, y) - Diagonal(1, x, y);
    if (!have_cross) {
      // cross0 pairs bra value 0 with ket value 1; with e Hermitian, the
      // other pairing is its adjoint.
      if (left) {
        MultiplyInto(x[0], EnvironmentTimes(1, x, y), cross0);
      } else {
        MultiplyInto(EnvironmentTimes(1, x, y), y[0], cross0);
      }
      have_cross = true;
    }
    return PauliEntry(pauli, 0, 1) * cross0 + PauliEntry(pauli, 1, 0) * cross0.adjoint();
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
  // is diag(bond q - 1)^2; `left_environments`: a canonical copy's. With
  // either, the terms need no sweep from the left.
  TermReader(const SiteView& view, const TermTree& tree,
             const std::map<std::pair<uint64_t, uint8_t>, Matrix>& closings,
             const std::vector<BondValues>* left_weights,
             const std::vector<Matrix>* left_environments)
      : view_(view),
        tree_(tree),
        closings_(closings),
        left_weights_(left_weights),
        left_environments_(left_environments),
        known_left_(left_weights != nullptr || left_environments != nullptr) {}

  // sum of value * tr(env_before(position) K_P(position)) over the subtree
  // of `node`, whose environment `e` stands before position `start`.
  Complex Read(uint32_t node, Matrix e, uint64_t start) {
    Complex total(0.0, 0.0);
    const auto& children = tree_.nodes[node].children;
    uint64_t cursor = start;
    Matrix a[2], ah[2];
    for (auto it = children.begin(); it != children.end();) {
      const uint64_t q = it->first.first;
      if (node == 0 && known_left_) {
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
          transfer.Start(e, true);
          if (node == 0 && left_environments_ != nullptr) {
            transfer.identity_result = &(*left_environments_)[q + 1];
          }
          loaded = true;
        }
        total += Read(c->second, transfer.Apply(child.pauli, ah, a), q + 1);
      }
      if (more && !(node == 0 && known_left_)) {
        if (loaded) {
          e = transfer.Apply(kPauliI, ah, a);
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
    if (left_environments_ != nullptr) return (*left_environments_)[q];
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
    transfer.Start(e, true);
    return transfer.Apply(kPauliI, ah, a);
  }

  const SiteView& view_;
  const TermTree& tree_;
  const std::map<std::pair<uint64_t, uint8_t>, Matrix>& closings_;
  const std::vector<BondValues>* left_weights_;
  const std::vector<Matrix>* left_environments_;
  const bool known_left_;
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

// ---- the canonical copy ----

void MpsSimulator::set_canonical_copy(bool on) {
  canonical_copy_on_ = on;
  if (!on) DropCanonicalCopy();
}

CanonicalChain* MpsSimulator::CanonicalCopy(bool only_if_read_before) const {
  if (truncation_.canonical || !canonical_copy_on_) return nullptr;
  if (!canonical_copy_) {
    if (only_if_read_before && !read_without_copy_) {
      read_without_copy_ = true;
      return nullptr;
    }
    const SiteView view(*this);
    double bytes = 0.0;
    for (const QubitTensor& site : chain_) {
      for (const Matrix& f : site.factors) bytes += static_cast<double>(f.size()) * sizeof(Complex);
    }
    // The copy and its working storage; where they do not fit, the
    // environments are contracted instead, which needs far less.
    try {
      RequireBytes(2.0 * bytes);
      canonical_copy_ = CanonicalForm(view);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return canonical_copy_.get();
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
  const CanonicalChain* copy = CanonicalCopy(/*only_if_read_before=*/true);
  const SiteView view = copy != nullptr ? SiteView(*copy) : SiteView(*this);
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
      const double rows = static_cast<double>(view.Factor(entry.first.first, 0).rows());
      bytes += rows * rows * sizeof(Complex);
    }
    RequireBytes(bytes);
  }
  Matrix a[2], ah[2];
  double norm = 0.0;
  const bool canonical = truncation_.canonical || copy != nullptr;
  if (canonical) {
    // The environment right of every position is the identity: each
    // closing costs its own position alone.
    uint64_t loaded = n_;
    Transfer transfer;
    Matrix identity;
    for (auto& [key, closing] : closings) {
      if (key.first != loaded) {
        loaded = key.first;
        view.Load(loaded, a, ah);
        transfer = Transfer();
        transfer.StartWithoutEnvironment(false);
        // Right-normalised but for the first, which holds the norm.
        if (loaded > 0) {
          identity = Matrix::Identity(a[0].rows(), a[0].rows());
          transfer.identity_result = &identity;
        }
      }
      closing = transfer.Apply(key.second, a, ah);
    }
    norm = copy != nullptr ? copy->norm : view.CanonicalNorm();
  } else {
    Matrix right = Matrix::Ones(1, 1);
    for (uint64_t p = n_; p-- > 0;) {
      view.Load(p, a, ah);
      Transfer transfer;
      transfer.Start(right, false);
      for (auto it = closings.lower_bound({p, kPauliI});
           it != closings.end() && it->first.first == p; ++it) {
        it->second = transfer.Apply(it->first.second, a, ah);
      }
      right = transfer.Apply(kPauliI, a, ah);
    }
    norm = right(0, 0).real();
  }
  if (!(norm > 0.0) || !std::isfinite(norm)) throw std::logic_error("the chain holds no state");

  TermReader reader(view, tree, closings,
                    truncation_.canonical ? &bonds_ : nullptr,
                    copy != nullptr ? &copy->environments : nullptr);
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
  const SiteView engine_view(*this);
  if (n_ < 2) return {};
  if (truncation_.canonical) {
    // The bonds are the Schmidt values.
    std::vector<double> entropies(n_ - 1);
    for (uint64_t p = 0; p + 1 < n_; ++p) {
      const Eigen::Map<const Eigen::VectorXd> values(bonds_[p].data(), Idx(bonds_[p].size()));
      entropies[p] = EntropyOfWeights(values.cwiseAbs2());
    }
    return entropies;
  }
  if (CanonicalChain* copy = CanonicalCopy()) {
    if (copy->entropies.empty()) {
      // The copy's sites are right-normalised: the squared Schmidt values of
      // a cut are the eigenvalues of the environment on its left.
      Eigen::SelfAdjointEigenSolver<Matrix> solver;
      std::vector<double> entropies(n_ - 1);
      for (uint64_t p = 0; p + 1 < n_; ++p) {
        solver.compute(copy->environments[p + 1], Eigen::EigenvaluesOnly);
        entropies[p] = EntropyOfWeights(solver.eigenvalues().cwiseMax(0.0));
      }
      copy->entropies = std::move(entropies);
    }
    return copy->entropies;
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
    engine_view.Load(p, a, ah);
    Transfer transfer;
    transfer.Start(right, false);
    right = transfer.Apply(kPauliI, a, ah);
    rights[p - 1] = right;
  }
  std::vector<double> entropies(n_ - 1);
  Matrix left = Matrix::Ones(1, 1);
  Eigen::SelfAdjointEigenSolver<Matrix> solver;
  for (uint64_t p = 0; p + 1 < n_; ++p) {
    engine_view.Load(p, a, ah);
    Transfer transfer;
    transfer.Start(left, true);
    left = transfer.Apply(kPauliI, ah, a);
    solver.compute(left);
    const Eigen::VectorXd roots = solver.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    const Matrix root =
        solver.eigenvectors() * roots.asDiagonal() * solver.eigenvectors().adjoint();
    const Matrix middle = root * rights[p] * root;
    solver.compute(middle, Eigen::EigenvaluesOnly);
    entropies[p] = EntropyOfWeights(solver.eigenvalues().cwiseMax(0.0));
    rights[p] = Matrix();
  }
  return entropies;
}

}  // namespace velorin
