// The two-site update: merge two neighbouring positions, apply a gate, split
// them again by a truncated singular value decomposition.
#include "circuit/eigen_core.h"
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "circuit/errors.h"
#include "engine/mps_simulator.h"
#include "engine/svd.h"

namespace velorin {

namespace {

// Squared singular values at or below this are dropped.
constexpr double kDropThreshold = 1e-8;
// Kept values are rescaled unless their squares already sum to 1 within this.
constexpr double kNormTolerance = 1e-9;
constexpr double kMachineEpsilon = 2.220446049250313e-16;
// Work storage up to this many entries per matrix stays with the engine.
constexpr Eigen::Index kKeptWorkEntries = 65536;

// Kinds applied through their 4x4 matrix.
bool IsMatrixKind(GateKind k) {
  return k == kind::kCY || k == kind::kCH || (k >= kind::kCP && k <= kind::kRZZ) ||
         k == kind::kCU3 || k == kind::kUnnamed || k == kind::kCT;
}

// The merged pair's block (left value, right value as 2 l + r) of each index
// b0 + 2 b1 of a gate's matrix: the gate's first qubit is the left position
// unless reversed.
const int* BlockOfIndex(bool reversed) {
  static constexpr int kFirstOnLeft[4] = {0, 2, 1, 3};
  static constexpr int kFirstOnRight[4] = {0, 1, 2, 3};
  return reversed ? kFirstOnRight : kFirstOnLeft;
}

// Kinds whose matrix the update reads; refuse a record that could not hold it.
void CheckTwoQubitMatrix(GateKind k, const Matrix& matrix) {
  if ((IsMatrixKind(k) || k == kind::kCU1) && (matrix.rows() != 4 || matrix.cols() != 4)) {
    throw RunTimeError(kInvalidGateParameter);
  }
}

// Divides row j (or column j) of both factors by bond[j]; a value of 0
// (possible only when a split kept a zero value) gives 0 instead of infinity.
void DivideBond(QubitTensor& site, const BondValues& bond, bool rows) {
  if (IsProductBond(bond)) return;
  for (Matrix& f : site.factors) {
    const Eigen::Index count =
        std::min<Eigen::Index>(rows ? f.rows() : f.cols(), static_cast<Eigen::Index>(bond.size()));
    for (Eigen::Index j = 0; j < count; ++j) {
      const double v = bond[static_cast<size_t>(j)];
      // Products with a real factor: dividing by the value as a complex
      // number would call the library's complex division for every entry.
      if (rows) {
        if (v != 0.0) f.row(j) = f.row(j) * (1.0 / v); else f.row(j).setZero();
      } else {
        if (v != 0.0) f.col(j) = f.col(j) * (1.0 / v); else f.col(j).setZero();
      }
    }
  }
}

}  // namespace

bool AlmostEqual(double a, double b, double absolute_tolerance, double relative_tolerance) {
  const double difference = std::fabs(a - b);
  if (difference <= absolute_tolerance) return true;
  return difference <= std::max(std::fabs(a), std::fabs(b)) * relative_tolerance;
}

namespace {

// How many values a split keeps: those whose square passes the drop
// threshold, at most the cap, and at least one, so that every position keeps
// a bond of size >= 1.
Eigen::Index KeptCount(const Eigen::VectorXd& values, uint64_t max_bond_dimension) {
  Eigen::Index passing = 0;
  while (passing < values.size() && values[passing] * values[passing] > kDropThreshold) {
    ++passing;
  }
  const uint64_t cap = std::max<uint64_t>(max_bond_dimension, 1);
  return std::max<Eigen::Index>(
      1, static_cast<Eigen::Index>(std::min<uint64_t>(static_cast<uint64_t>(passing), cap)));
}

// The truncated split from the decomposition in `work` (values, and u and vh
// with at least as many columns and rows as are kept) of a merged pair of
// `rows` x `cols`: the left position's index and its left bond on the rows
// (physical value 0 in the top half), the right position's on the columns
// (value 0 in the left half).
void KeepSplit(Eigen::Index rows, Eigen::Index cols, uint64_t max_bond_dimension,
               QubitTensor& left, BondValues& bond, QubitTensor& right, SplitWork& work) {
  const Eigen::VectorXd& values = work.values;
  const Eigen::Index keep = KeptCount(values, max_bond_dimension);
  work.dropped = SplitDroppedWeight(values, keep);
  bond.assign(values.data(), values.data() + keep);
  double sum = 0.0;
  for (double s : bond) sum += s * s;
  if (!AlmostEqual(1.0 - sum, 0.0, kNormTolerance, kMachineEpsilon) && sum > 0.0) {
    const double scale = 1.0 / std::sqrt(sum);
    for (double& s : bond) s *= scale;
  }

  const Matrix& u = work.u;
  const Matrix& vh = work.vh;
  const Eigen::Index half_rows = rows / 2;
  left.factors.resize(2);
  left.factors[0] = u.block(0, 0, half_rows, keep);
  left.factors[1] = u.block(half_rows, 0, rows - half_rows, keep);
  const Eigen::Index half_cols = cols / 2;
  right.factors.resize(2);
  right.factors[0] = vh.topLeftCorner(keep, half_cols);
  right.factors[1] = vh.topRightCorner(keep, cols - half_cols);
}

// The truncated split of a merged pair laid out as one matrix `a`, which is
// left as it was; `work` holds the decomposition.
void SplitMerged(const Matrix& a, uint64_t max_bond_dimension, QubitTensor& left,
                 BondValues& bond, QubitTensor& right, SplitWork& work) {
  if (!SmallSvd(a, work.values, work.u, work.vh)) ThinSvd(a, work.values, work.u, work.vh);
  KeepSplit(a.rows(), a.cols(), max_bond_dimension, left, bond, right, work);
}

// ---- the factored split ----
//
// A gate controlled by one position, g = sum over c of |c><c| (x) U_c (or
// the mirror image), with W = U_0^H U_1 = sum over j of l_j e_j e_j^H, is
// sum over j of diag(1, l_j) (x) f_j e_j^H with f_j = U_0 e_j. On the merged
// pair, S the left position over its outer bond (halves S_0, S_1: chi_left x
// chi) and J the right one (halves J_0, J_1: chi x chi_right), block (i, i')
// of the result is sum over j of d(i, j) S_i (sum over m of conj(e_j[m]) J_m)
// f_j[i']: a product of blocks no larger than the middle bond on their inner
// side. With S_i = Q_i R_i and the right parts K_j = L_j Q'_j (QR and LQ),
// the pair's singular values and vectors are those of the core [d(i, j) R_i
// L_j], at most 2 chi on a side, mapped back through the Q's and the f's.
// Householder QR and the SVD are backward stable: this decomposes the same
// matrix as the direct split to rounding, for a fraction of its work where
// the middle bond is smaller than an outer one (as across a growing chain,
// where it is about half).

// Pairs at least this large on their shorter side are factored; below it
// the QR steps cost about what they save.
constexpr Eigen::Index kFactoredMinSide = 32;
// A gate's parts count as unitary, and a normal matrix's Schur form as
// diagonal, within this.
constexpr double kFactorTolerance = 1e-12;

// The gate as the merged matrix's blocks see it: block (l, r) is number
// 2 l + r, and the new block i is sum over m of g(i, m) times the old block m.
void BlockOrderMatrix(GateKind k, const Matrix& matrix, bool reversed, Eigen::Matrix4cd& g) {
  g.setIdentity();
  auto exchange = [&](int i, int j) { g.row(i).swap(g.row(j)); };
  switch (k) {
    case kind::kCX:
      if (reversed) exchange(1, 3); else exchange(2, 3);
      break;
    case kind::kCZ:
      g(3, 3) = -1.0;
      break;
    case kind::kSwap:
      exchange(1, 2);
      break;
    case kind::kCU1:
      g(3, 3) = Phase(matrix(3, 3).real());
      break;
    default:
      if (IsMatrixKind(k)) {
        const int* index = BlockOfIndex(reversed);
        for (int i = 0; i < 4; ++i) {
          for (int m = 0; m < 4; ++m) g(index[i], index[m]) = matrix(i, m);
        }
      }
      break;
  }
}

// A controlled gate in the form above. `left_controls`: the control is the
// left position; d(c, j) weighs the controlling position's value c in term
// j, e and f are the other position's bases (columns e_j, f_j).
struct ControlledForm {
  bool left_controls = true;
  Eigen::Matrix2cd d, e, f;
};

// False for a gate that no position controls, or whose branches are not
// unitary (then the direct split takes it).
bool FindControlledForm(const Eigen::Matrix4cd& g, ControlledForm& form) {
  bool left = true, right = true;
  for (int i = 0; i < 4; ++i) {
    for (int m = 0; m < 4; ++m) {
      if (g(i, m) == Complex(0.0, 0.0)) continue;
      if ((i >> 1) != (m >> 1)) left = false;
      if ((i & 1) != (m & 1)) right = false;
    }
  }
  if (!left && !right) return false;
  form.left_controls = left;
  // branch[c]: the other position's operator where the control holds c.
  Eigen::Matrix2cd branch[2];
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 2; ++i) {
      for (int m = 0; m < 2; ++m) {
        branch[c](i, m) = left ? g(2 * c + i, 2 * c + m) : g(2 * i + c, 2 * m + c);
      }
    }
  }
  const Eigen::Matrix2cd identity = Eigen::Matrix2cd::Identity();
  for (const Eigen::Matrix2cd& u : branch) {
    if (!(u.adjoint() * u).isApprox(identity, kFactorTolerance)) return false;
  }
  const Eigen::Matrix2cd w = branch[0].adjoint() * branch[1];
  // Already diagonal (CZ, the controlled phases): the standard basis, kept
  // exact, so that the right parts are the halves themselves.
  if (w(0, 1) == Complex(0.0, 0.0) && w(1, 0) == Complex(0.0, 0.0)) {
    form.e = identity;
    form.d << 1.0, 1.0, w(0, 0), w(1, 1);
  } else {
    const Eigen::ComplexSchur<Eigen::Matrix2cd> schur(w);
    if (schur.info() != Eigen::Success) return false;
    const Eigen::Matrix2cd& t = schur.matrixT();
    if (std::abs(t(0, 1)) > kFactorTolerance) return false;  // W not normal
    form.e = schur.matrixU();
    form.d << 1.0, 1.0, t(0, 0), t(1, 1);
  }
  form.f = branch[0] * form.e;
  return true;
}

// out = sum over m of weight[m] * part(m), skipping zero weights.
template <class Out, class Part>
void Combine(Out&& out, Complex w0, Complex w1, const Part& part) {
  const Complex weights[2] = {w0, w1};
  bool written = false;
  for (int m = 0; m < 2; ++m) {
    const Complex w = weights[m];
    if (w == Complex(0.0, 0.0)) continue;
    if (written) {
      out += w * part(m);
    } else if (w == Complex(1.0, 0.0)) {
      out = part(m);
    } else {
      out = w * part(m);
    }
    written = true;
  }
  if (!written) out.setZero();
}

// The split of a controlled gate applied to w.stacked * w.joined through its
// form; the decomposition is left in `w` as SplitMerged's is.
void SplitControlled(const ControlledForm& form, uint64_t max_bond_dimension, QubitTensor& left,
                     BondValues& bond, QubitTensor& right, SplitWork& w) {
  const Matrix& stacked = w.stacked;
  const Matrix& joined = w.joined;
  const Eigen::Index chi_left = stacked.rows() / 2;
  const Eigen::Index chi = stacked.cols();
  const Eigen::Index chi_right = joined.cols() / 2;
  auto s_half = [&](int m) { return stacked.middleRows(m * chi_left, chi_left); };
  auto jh_half = [&](int m) { return joined.middleCols(m * chi_right, chi_right).adjoint(); };
  // The parts P_a (left) and the adjoints K_b^H of the right ones, the core's
  // weights c(a, b), and the bases the two sides' blocks are mixed back by:
  // block (i, i') of the pair is sum over a, b of mix_left(i, a) c(a, b) P_a
  // K_b mix_right(b, i').
  Eigen::Matrix2cd c, mix_left, mix_right;
  if (form.left_controls) {
    for (int a = 0; a < 2; ++a) w.part_left[a] = s_half(a);
    for (int b = 0; b < 2; ++b) Combine(w.part_right[b], form.e(0, b), form.e(1, b), jh_half);
    c = form.d;
    mix_left.setIdentity();
    mix_right = form.f.transpose();
  } else {
    for (int a = 0; a < 2; ++a) {
      Combine(w.part_left[a], std::conj(form.e(0, a)), std::conj(form.e(1, a)), s_half);
    }
    for (int b = 0; b < 2; ++b) w.part_right[b] = jh_half(b);
    c = form.d.transpose();
    mix_left = form.f;
    mix_right.setIdentity();
  }
  // QR of the left parts, P_a = Q_a R_a, and of the right adjoints, K_b^H =
  // Q'_b R'_b, where that shrinks them (the outer bond wider than the
  // middle); otherwise a part stands for its own R and its Q is left empty.
  auto factor = [&](bool shrinks, Matrix (&part)[2], Matrix (&q)[2], Matrix (&r)[2]) {
    for (int i = 0; i < 2; ++i) {
      if (shrinks) {
        ThinQr(part[i], q[i], r[i]);
      } else {
        r[i].swap(part[i]);
        q[i].resize(0, 0);
      }
    }
  };
  factor(chi_left > chi, w.part_left, w.q_left, w.r_left);
  factor(chi_right > chi, w.part_right, w.q_right, w.r_right);
  // The core [c(a, b) R_a R'_b^H].
  const Eigen::Index rows_a = w.r_left[0].rows();
  const Eigen::Index cols_b = w.r_right[0].rows();
  Matrix& core = w.core;
  core.resize(2 * rows_a, 2 * cols_b);
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      auto block = core.block(a * rows_a, b * cols_b, rows_a, cols_b);
      if (c(a, b) == Complex(0.0, 0.0)) {
        block.setZero();
        continue;
      }
      MultiplyAdjointInto(w.r_left[a], w.r_right[b], w.product);
      if (c(a, b) == Complex(1.0, 0.0)) {
        block = w.product;
      } else {
        block = c(a, b) * w.product;
      }
    }
  }
  if (!SmallSvd(core, w.values, w.core_u, w.core_vh)) ThinSvd(core, w.values, w.core_u, w.core_vh);
  const Eigen::Index kept = KeptCount(w.values, max_bond_dimension);

  // u = (mix_left (x) 1) blockdiag(Q_0, Q_1) U', on the kept columns.
  for (int a = 0; a < 2; ++a) {
    w.product = w.core_u.block(a * rows_a, 0, rows_a, kept);
    if (w.q_left[a].size() != 0) {
      MultiplyInto(w.q_left[a], w.product, w.back[a]);
    } else {
      w.back[a].swap(w.product);
    }
  }
  w.u.resize(2 * chi_left, kept);
  for (int i = 0; i < 2; ++i) {
    Combine(w.u.middleRows(i * chi_left, chi_left), mix_left(i, 0), mix_left(i, 1),
            [&](int a) -> const Matrix& { return w.back[a]; });
  }
  // vh = V'^H blockdiag(Q'_0^H, Q'_1^H) (mix_right (x) 1), on the kept rows.
  for (int b = 0; b < 2; ++b) {
    w.product = w.core_vh.block(0, b * cols_b, kept, cols_b);
    if (w.q_right[b].size() != 0) {
      MultiplyAdjointInto(w.product, w.q_right[b], w.back[b]);
    } else {
      w.back[b].swap(w.product);
    }
  }
  w.vh.resize(kept, 2 * chi_right);
  for (int i = 0; i < 2; ++i) {
    Combine(w.vh.middleCols(i * chi_right, chi_right), mix_right(0, i), mix_right(1, i),
            [&](int b) -> const Matrix& { return w.back[b]; });
  }
  KeepSplit(2 * chi_left, 2 * chi_right, max_bond_dimension, left, bond, right, w);
}

}  // namespace

void SplitTwoSites(const QubitTensor& merged, QubitTensor& left, BondValues& bond,
                   QubitTensor& right) {
  if (merged.factors.size() != 4) return;
  const Matrix& f0 = merged.factors[0];
  const Matrix& f1 = merged.factors[1];
  const Matrix& f2 = merged.factors[2];
  const Matrix& f3 = merged.factors[3];
  // Both halves must be equal blocks, or the split would not give two
  // factors of one shape per position.
  if (f0.rows() != f1.rows() || f2.rows() != f3.rows() || f0.rows() != f2.rows() ||
      f0.cols() != f2.cols() || f1.cols() != f3.cols() || f0.cols() != f1.cols() ||
      f0.rows() == 0 || f0.cols() == 0) {
    return;
  }
  const Eigen::Index rows = f0.rows() + f2.rows();
  const Eigen::Index cols = f0.cols() + f1.cols();
  Matrix a(rows, cols);
  a.topLeftCorner(f0.rows(), f0.cols()) = f0;
  a.topRightCorner(f1.rows(), f1.cols()) = f1;
  a.bottomLeftCorner(f2.rows(), f2.cols()) = f2;
  a.bottomRightCorner(f3.rows(), f3.cols()) = f3;
  SplitWork work;
  SplitMerged(a, merged.max_bond_dimension, left, bond, right, work);
}

void MpsSimulator::ApplyTwoQubitGate(uint64_t a, uint64_t b, GateKind k, const Matrix& matrix) {
  DropCanonicalCopy();
  RequirePosition(a);
  RequirePosition(b);
  if (a == b) throw RunTimeError(kInvalidGateParameter);
  CheckTwoQubitMatrix(k, matrix);
  const uint64_t lo = std::min(a, b);
  const uint64_t hi = std::max(a, b);
  MoveQubit(hi, lo + 1);
  // Both positions and the matrix were checked above.
  if (UpdatePair(lo, k, matrix, b <= a, split_work_)) {
    chain_at_checkpoint_ = false;
    NoteSplit(split_work_.dropped);
  }
}

bool TwoQubitMatrixFits(GateKind k, const Matrix& matrix) {
  return !((IsMatrixKind(k) || k == kind::kCU1) && (matrix.rows() != 4 || matrix.cols() != 4));
}

void MpsSimulator::ApplyTwoSiteGate(uint64_t p, GateKind k, const Matrix& matrix, bool reversed) {
  DropCanonicalCopy();
  RequirePosition(p);
  RequirePosition(p + 1);
  CheckTwoQubitMatrix(k, matrix);
  if (UpdatePair(p, k, matrix, reversed, split_work_)) {
    chain_at_checkpoint_ = false;
    NoteSplit(split_work_.dropped);
  }
}

bool MpsSimulator::UpdatePair(uint64_t p, GateKind k, const Matrix& matrix, bool reversed,
                              SplitWork& w) {
  w.dropped = 0.0;
  w.factored = false;
  const bool last_pair = n_ == p + 2;
  QubitTensor& left = chain_[p];
  QubitTensor& right = chain_[p + 1];
  // Both positions must hold two factors of one shape each, joined by bonds
  // that fit them; anything else is no state this engine makes.
  if (left.factors.size() != 2 || right.factors.size() != 2) return false;
  const Matrix& l0 = left.factors[0];
  const Matrix& l1 = left.factors[1];
  const Matrix& r0 = right.factors[0];
  const Matrix& r1 = right.factors[1];
  const Eigen::Index chi_left = l0.rows();
  const Eigen::Index chi = l0.cols();
  const Eigen::Index chi_right = r0.cols();
  if (l1.rows() != chi_left || l1.cols() != chi || r0.rows() != chi || r1.rows() != chi ||
      r1.cols() != chi_right || chi_left == 0 || chi == 0 || chi_right == 0) {
    return false;
  }

  // The merged pair as one matrix: [l0; l1] with the outer bond on its rows
  // and the middle bond on its columns, times [r0 r1] with the other outer
  // bond on its columns. One product instead of four, in reused storage.
  Matrix& stacked = w.stacked;
  stacked.resize(2 * chi_left, chi);
  stacked.topRows(chi_left) = l0;
  stacked.bottomRows(chi_left) = l1;
  if (p > 0 && !IsProductBond(bonds_[p - 1])) {
    const BondValues& outer = bonds_[p - 1];
    const Eigen::Index count = std::min<Eigen::Index>(chi_left, static_cast<Eigen::Index>(outer.size()));
    for (Eigen::Index j = 0; j < count; ++j) {
      const double value = outer[static_cast<size_t>(j)];
      stacked.row(j) = stacked.row(j) * value;
      stacked.row(chi_left + j) = stacked.row(chi_left + j) * value;
    }
  }
  if (!IsProductBond(bonds_[p])) {
    const BondValues& middle = bonds_[p];
    const Eigen::Index count = std::min<Eigen::Index>(chi, static_cast<Eigen::Index>(middle.size()));
    for (Eigen::Index j = 0; j < count; ++j) {
      stacked.col(j) = stacked.col(j) * middle[static_cast<size_t>(j)];
    }
  }
  Matrix& joined = w.joined;
  joined.resize(chi, 2 * chi_right);
  joined.leftCols(chi_right) = r0;
  joined.rightCols(chi_right) = r1;
  if (!last_pair && !IsProductBond(bonds_[p + 1])) {
    const BondValues& outer = bonds_[p + 1];
    const Eigen::Index count = std::min<Eigen::Index>(chi_right, static_cast<Eigen::Index>(outer.size()));
    for (Eigen::Index j = 0; j < count; ++j) {
      const double value = outer[static_cast<size_t>(j)];
      joined.col(j) = joined.col(j) * value;
      joined.col(chi_right + j) = joined.col(chi_right + j) * value;
    }
  }
  const Eigen::Index rows = 2 * chi_left;
  const Eigen::Index cols = 2 * chi_right;
  const Eigen::Index shorter = std::min(rows, cols);
  if (factored_splits_ && shorter >= kFactoredMinSide && (chi_left > chi || chi_right > chi) &&
      HaveLapack()) {
    Eigen::Matrix4cd g;
    BlockOrderMatrix(k, matrix, reversed, g);
    ControlledForm form;
    if (FindControlledForm(g, form)) {
      SplitControlled(form, max_bond_dimension_, left, bonds_[p], right, w);
      w.factored = true;
      FinishPair(p, last_pair, left, right, rows * cols, w);
      return true;
    }
  }

  Matrix& merged = w.merged;
  MultiplyInto(stacked, joined, merged);

  // Blocks of the merged matrix: the pair's basis states |left right>.
  auto block = [&](Matrix& m, int index) {
    return m.block((index >> 1) * chi_left, (index & 1) * chi_right, chi_left, chi_right);
  };
  switch (k) {
    case kind::kCX:
      if (reversed) {
        block(merged, 1).swap(block(merged, 3));
      } else {
        block(merged, 2).swap(block(merged, 3));
      }
      break;
    case kind::kCZ:
      block(merged, 3) = -block(merged, 3);
      break;
    case kind::kSwap:
      block(merged, 1).swap(block(merged, 2));
      break;
    case kind::kCU1:
      block(merged, 3) *= Phase(matrix(3, 3).real());
      break;
    default:
      if (IsMatrixKind(k)) {
        const int* index = BlockOfIndex(reversed);
        Matrix& before = w.scratch;
        before = merged;
        for (int i = 0; i < 4; ++i) {
          auto out = block(merged, index[i]);
          bool written = false;
          for (int m = 0; m < 4; ++m) {
            const Complex weight = matrix(i, m);
            // Controlled gates are mostly zeros; a zero weight adds nothing.
            if (weight == Complex(0.0, 0.0)) continue;
            if (written) {
              out += weight * block(before, index[m]);
            } else {
              out = weight * block(before, index[m]);
              written = true;
            }
          }
          if (!written) out.setZero();
        }
      }
      break;  // any other kind: only re-split
  }

  SplitMerged(merged, max_bond_dimension_, left, bonds_[p], right, w);
  FinishPair(p, last_pair, left, right, rows * cols, w);
  return true;
}

void MpsSimulator::FinishPair(uint64_t p, bool last_pair, QubitTensor& left, QubitTensor& right,
                              Eigen::Index merged_entries, SplitWork& w) {
  if (p > 0) DivideBond(left, bonds_[p - 1], true);
  if (!last_pair) DivideBond(right, bonds_[p + 1], false);
  // Storage for a large pair is given back: the engine outlives its run in
  // the result, and large splits cost far more than their allocations.
  if (merged_entries > kKeptWorkEntries) {
    const double dropped = w.dropped;
    const bool factored = w.factored;
    w = SplitWork();
    w.dropped = dropped;
    w.factored = factored;
  }
}

}  // namespace velorin
