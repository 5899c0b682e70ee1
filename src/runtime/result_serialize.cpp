// A result's byte form: its texts, shots and the engine's chain.
#include <cmath>
#include <stdexcept>

#include "circuit/serialize.h"
#include "engine/mps_simulator.h"
#include "runtime/result.h"

namespace velorin {

namespace {

// Four bytes are written; the fifth array element is only the string's terminating NUL.
constexpr char kResultMagic[5] = "VLRS";
// Version 2 added what the splits of the engine's state dropped; version 1
// still reads, with that record unknown.
constexpr uint32_t kResultFormatVersion = 2;
// Decode accepts versions 1 through kResultFormatVersion, while Encode always writes the newest
// version.
constexpr uint32_t kOldestResultFormatVersion = 1;

// Writes the row count and the column count, then the entries column by column as complex values;
// ReadMatrix reads them back in the same order.
void WriteMatrix(ByteWriter& w, const Matrix& m) {
  w.U64(static_cast<uint64_t>(m.rows()));
  w.U64(static_cast<uint64_t>(m.cols()));
  for (Eigen::Index c = 0; c < m.cols(); ++c) {
    for (Eigen::Index r = 0; r < m.rows(); ++r) w.C128(m(r, c));
  }
}

Matrix ReadMatrix(ByteReader& r) {
  const uint64_t rows = r.U64();
  const uint64_t cols = r.U64();
  // Each entry takes 16 bytes, so rows times cols times 16 may not exceed the bytes left. Dividing
  // instead of multiplying keeps the check from overflowing; for example, with 100 bytes left and
  // cols = 2, any rows above 3 is refused.
  if (rows > kUnlimitedBondDimension || cols > kUnlimitedBondDimension ||
      (cols != 0 && rows > r.left() / 16 / cols)) {
    r.Fail("a factor is larger than the bytes");
  }
  Matrix m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  // An empty side holds no entries, however long the other one claims to be.
  if (rows == 0) return m;
  for (uint64_t c = 0; c < cols; ++c) {
    for (uint64_t row = 0; row < rows; ++row) {
      m(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(c)) = r.C128();
    }
  }
  return m;
}

void WriteI64s(ByteWriter& w, const std::vector<int64_t>& v) {
  w.List(v, [](ByteWriter& out, int64_t x) { out.I64(x); });
}
std::vector<int64_t> ReadI64s(ByteReader& r) {
  return r.List<int64_t>(8, [](ByteReader& in) { return in.I64(); });
}

// The field order here must match ReadEngine exactly; the truncation record is always written, as
// version 2 expects.
void WriteEngine(ByteWriter& w, const MpsSimulator& e) {
  w.U64(e.num_qubits());
  w.F64(e.global_phase());
  w.U64(e.max_bond_dimension());
  w.List(e.chain(), [](ByteWriter& out, const QubitTensor& site) {
    out.List(site.factors, [](ByteWriter& o, const Matrix& m) { WriteMatrix(o, m); });
  });
  w.List(e.bonds(), [](ByteWriter& out, const BondValues& bond) {
    out.List(bond, [](ByteWriter& o, double v) { o.F64(v); });
  });
  WriteI64s(w, e.measured_values());
  WriteI64s(w, e.position_to_qubit());
  WriteI64s(w, e.qubit_to_position());
  const TruncationRecord& t = e.truncation();
  w.Bool(t.known);
  w.F64(t.discarded_weight);
  w.F64(t.fidelity);
  w.F64(t.angle);
}

TruncationRecord ReadTruncation(ByteReader& r) {
  TruncationRecord t;
  t.known = r.Bool();
  t.discarded_weight = r.F64();
  t.fidelity = r.F64();
  t.angle = r.F64();
  // Writing the test as !(x >= 0) also rejects NaN, because every comparison with NaN is false;
  // the fidelity and angle checks below reject NaN the same way.
  if (!(t.discarded_weight >= 0.0) || !std::isfinite(t.discarded_weight)) {
    r.Fail("the discarded weight is not a finite non-negative number");
  }
  if (!(t.fidelity >= 0.0 && t.fidelity <= 1.0)) r.Fail("the fidelity estimate is not in [0, 1]");
  if (!(t.angle >= 0.0 && t.angle <= 1.5707963267948966)) {
    r.Fail("the truncation bound's angle is not in [0, pi/2]");
  }
  return t;
}

std::unique_ptr<MpsSimulator> ReadEngine(ByteReader& r, uint32_t version) {
  MpsSimulator::SavedChain saved;
  saved.num_qubits = r.U64();
  saved.global_phase = r.F64();
  saved.max_bond_dimension = r.U64();
  saved.chain = r.List<QubitTensor>(8, [](ByteReader& in) {
    QubitTensor site;
    site.factors = in.List<Matrix>(16, [](ByteReader& i) { return ReadMatrix(i); });
    return site;
  });
  saved.bonds = r.List<BondValues>(8, [](ByteReader& in) {
    return in.List<double>(8, [](ByteReader& i) { return i.F64(); });
  });
  saved.measured = ReadI64s(r);
  saved.position_to_qubit = ReadI64s(r);
  saved.qubit_to_position = ReadI64s(r);
  // Version 1 bytes carry no truncation record, so it is marked unknown, and the truncation
  // read-outs refuse such a result.
  if (version >= 2) {
    saved.truncation = ReadTruncation(r);
  } else {
    saved.truncation.known = false;
  }
  // Restore's own consistency errors are turned into decode failures, so callers see a single
  // failure path for bad bytes.
  try {
    return MpsSimulator::Restore(std::move(saved));
  } catch (const std::invalid_argument& e) {
    r.Fail(e.what());
  } catch (const std::range_error& e) {
    r.Fail(e.what());
  }
}

}  // namespace

std::string Result::Encode() const {
  ByteWriter w;
  w.Raw(std::string(kResultMagic, 4));
  w.U32(kResultFormatVersion);
  w.Str(backend_name);
  w.Str(backend_version);
  w.Str(qobj_id);
  w.Str(job_id);
  w.Str(date);
  w.Str(header);
  // The const texts are written before the lock is taken; success, shots and engine are written
  // under it, so they come from one consistent state.
  std::lock_guard lock(mutex_);
  w.Bool(success_);
  w.List(results_, [](ByteWriter& out, const std::string& s) { out.Str(s); });
  w.Bool(engine_ != nullptr);
  if (engine_) WriteEngine(w, *engine_);
  return w.Take();
}

std::shared_ptr<Result> Result::Decode(const std::string& bytes) {
  ByteReader r(bytes, "Result");
  const uint32_t version = r.Header(kResultMagic, kOldestResultFormatVersion, kResultFormatVersion);
  std::string backend_name = r.Text("the backend's name");
  std::string backend_version = r.Text("the backend's version");
  std::string qobj_id = r.Text("the qobj id");
  std::string job_id = r.Text("the job id");
  std::string date = r.Text("the date");
  std::string header = r.Text("the header");
  const bool success = r.Bool();
  std::vector<std::string> results =
      r.List<std::string>(8, [](ByteReader& in) { return in.Text("a shot"); });
  // A result never keeps more than kMaxStoredShots shots, so bytes holding more are refused rather
  // than producing a result that AppendShot could not have built.
  if (results.size() > kMaxStoredShots) r.Fail("more shots than a result keeps");
  std::unique_ptr<MpsSimulator> engine;
  if (r.Bool()) engine = ReadEngine(r, version);
  r.End();
  auto result = std::make_shared<Result>(std::move(backend_name), std::move(backend_version),
                                         std::move(qobj_id), std::move(job_id), std::move(date),
                                         "Functional", std::move(header));
  // The decoded fields are set under the lock, in the same way that Finish sets them.
  std::lock_guard lock(result->mutex_);
  result->results_ = std::move(results);
  result->engine_ = std::move(engine);
  result->success_ = success;
  return result;
}

}  // namespace velorin
