/*
 * Writes and reads the versioned byte forms of circuits and registers. EncodeCircuit writes a
 * magic tag, the format version and the circuit's body, then an optional second body for the last
 * run's executed circuit, then that run's start text; DecodeCircuit reads the same sequence back
 * and refuses leftover bytes. A body is scalar fields, three register lists and the record tree,
 * written pre-order with explicit stacks. Readers check each field against the bytes left and
 * against limits taken from fields read earlier, so writer and reader must keep the same field
 * order. A register's own form holds only size, name and start, so a decoded register gets a new
 * identity.
 */
#include "circuit/serialize.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace velorin {

namespace {

// Five chars to hold the terminator, but only the first four are written and compared.
constexpr char kCircuitMagic[5] = "VLQC";
constexpr char kQuantumRegisterMagic[5] = "VLRQ";
constexpr char kAncillaRegisterMagic[5] = "VLRA";
constexpr char kClassicalRegisterMagic[5] = "VLRC";
// Caps the total qubits, the classical bits and each per-kind count of a decoded body; the record
// Limits derive from these.
constexpr uint64_t kMaxCircuitQubits = 100;

// A linear scan of kGateKindTable, so a decoded kind must appear in that table.
bool KnownKind(GateKind k) {
  for (const GateKindEntry& row : kGateKindTable) {
    if (row.kind == k) return true;
  }
  return false;
}

// Records whose matrix the engine and the writer read as the gate's own.
bool CarriesGateMatrix(GateKind k) {
  // ReadRecordFields requires a one- or two-qubit record of these kinds to carry a 2^arity square
  // matrix.
  return k != kind::kComposite && k != kind::kMeasure && k != kind::kReset &&
         k != kind::kDelay && !IsBarrier(k);
}

// The circuit's registers keep their identities, so that the restored circuit
// holds the registers its conditions (and those of circuits around it) name.
template <class R>
void WriteRegisters(ByteWriter& w, const std::vector<std::shared_ptr<R>>& regs) {
  // The order size, name, start, identity must match ReadRegister.
  w.List(regs, [](ByteWriter& out, const std::shared_ptr<R>& reg) {
    out.I32(reg->size());
    out.Str(reg->name());
    out.I32(reg->start());
    out.U64(reg->identity());
  });
}

// An identity of 0 (or none, `with_identity` false) gives a new one.
template <class R>
std::unique_ptr<R> ReadRegister(ByteReader& r, bool with_identity) {
  // Version 1 forms have no identity field and pass 0, which the constructor replaces with a new
  // identity; in a version 2 or later form a stored 0 is refused.
  const int32_t size = r.I32();
  std::string name = r.Text("a register's name");
  const int32_t start = r.I32();
  const uint64_t identity = with_identity ? r.U64() : 0;
  if (with_identity && identity == 0) r.Fail("a register has no identity");
  return std::make_unique<R>(size, std::move(name), start, typename R::RestoreTag{}, identity);
}

template <class R>
std::vector<std::shared_ptr<R>> ReadRegisters(ByteReader& r, bool with_identity) {
  // 16 bytes is the smallest register without an identity (4 size, 8 name length, 4 start), so the
  // count is capped at the bytes left divided by 16.
  return r.List<std::shared_ptr<R>>(16, [with_identity](ByteReader& in) {
    return std::shared_ptr<R>(ReadRegister<R>(in, with_identity));
  });
}

// The summed sizes of registers, none of which may be negative.
template <class R>
uint64_t RegisterTotal(ByteReader& r, const std::vector<std::shared_ptr<R>>& regs) {
  // Negative sizes are refused first, so each cast adds at most 2^31 - 1.
  uint64_t total = 0;
  for (const auto& reg : regs) {
    if (reg->size() < 0) r.Fail("a register has a negative size");
    total += static_cast<uint64_t>(reg->size());
  }
  return total;
}

void WriteU64s(ByteWriter& w, const std::vector<uint64_t>& v) {
  w.List(v, [](ByteWriter& out, uint64_t x) { out.U64(x); });
}
void WriteI64s(ByteWriter& w, const std::vector<int64_t>& v) {
  w.List(v, [](ByteWriter& out, int64_t x) { out.I64(x); });
}
std::vector<uint64_t> ReadU64s(ByteReader& r) {
  // Each element takes 8 bytes, which bounds the count by the bytes left.
  return r.List<uint64_t>(8, [](ByteReader& in) { return in.U64(); });
}
std::vector<int64_t> ReadI64s(ByteReader& r) {
  return r.List<int64_t>(8, [](ByteReader& in) { return in.I64(); });
}

// One record's own fields; its sub-records follow it, announced by their count.
void WriteRecordFields(ByteWriter& w, const Instruction& rec) {
  // Version 2 and 3 fields go last because ReadRecordFields reads them only for those versions.
  w.I32(rec.kind);
  w.Str(rec.name);
  WriteU64s(w, rec.qubits);
  WriteU64s(w, rec.clbits);
  w.I64(rec.start_time);
  w.I64(rec.end_time);
  w.List(rec.params, [](ByteWriter& out, double x) { out.F64(x); });
  w.U64(rec.num_ctrl_qubits);
  w.U64(static_cast<uint64_t>(rec.matrix.rows()));
  w.U64(static_cast<uint64_t>(rec.matrix.cols()));
  // Column-major, 16 bytes per entry; ReadRecordFields fills the matrix in the same order.
  for (Eigen::Index c = 0; c < rec.matrix.cols(); ++c) {
    for (Eigen::Index row = 0; row < rec.matrix.rows(); ++row) w.C128(rec.matrix(row, c));
  }
  w.List(rec.sub_names, [](ByteWriter& out, const std::string& s) { out.Str(s); });
  w.Bool(rec.has_condition);
  w.I64(rec.condition_value);
  w.Bool(rec.condition_on_bit);
  w.I64(rec.condition_bit);
  w.Str(rec.condition_register.name);
  w.I32(rec.condition_register.start);
  w.I32(rec.condition_register.size);
  WriteI64s(w, rec.condition_register.qubits);
  w.U64(rec.condition_register.identity);
  w.Bool(rec.condition_register.open);
  WriteU64s(w, rec.placed_clbits);
  w.I64(rec.placed_condition_bit);
  w.I32(rec.condition_boxes_out);
}

// Bounds for bit indices in records, plus the version that decides which trailing fields a record
// has.
struct Limits {
  uint64_t qubits;
  uint64_t clbits;
  uint32_t version;
};

InstructionPtr ReadRecordFields(ByteReader& r, const Limits& limits) {
  auto rec = std::make_shared<Instruction>();
  rec->kind = r.I32();
  if (!KnownKind(rec->kind)) r.Fail("unknown gate kind " + std::to_string(rec->kind));
  rec->name = r.Text("a gate's name");
  rec->qubits = ReadU64s(r);
  for (uint64_t q : rec->qubits) {
    // Qubit indices must lie below the circuit's total qubits.
    if (q >= limits.qubits) r.Fail("a record names qubit " + std::to_string(q));
  }
  rec->clbits = ReadU64s(r);
  for (uint64_t c : rec->clbits) {
    if (c >= limits.clbits) r.Fail("a record names classical bit " + std::to_string(c));
  }
  // A measure must name exactly one qubit and one classical bit.
  if (rec->kind == kind::kMeasure && (rec->qubits.size() != 1 || rec->clbits.size() != 1)) {
    r.Fail("a measure record needs one qubit and one classical bit");
  }
  rec->start_time = r.I64();
  rec->end_time = r.I64();
  rec->params = r.List<double>(8, [](ByteReader& in) { return in.F64(); });
  rec->num_ctrl_qubits = r.U64();
  const uint64_t rows = r.U64();
  const uint64_t cols = r.U64();
  // Both sides at most 64, so the product is at most 4096 and cannot overflow; each entry needs 16
  // bytes, so a 4x4 matrix needs at least 256 bytes left.
  if (rows > 64 || cols > 64 || rows * cols > r.left() / 16) r.Fail("a matrix is too large");
  // Either both sides are zero or neither is: 0x0 passes, 0x3 is refused.
  if (rows * cols == 0 && rows + cols != 0) r.Fail("a matrix has an empty side");
  rec->matrix.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  for (uint64_t c = 0; c < cols; ++c) {
    for (uint64_t row = 0; row < rows; ++row) {
      rec->matrix(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(c)) = r.C128();
    }
  }
  const size_t arity = rec->qubits.size();
  // Only arities 1 and 2 are checked: a one-qubit gate needs 2x2, a two-qubit gate 4x4 on two
  // distinct qubits.
  if (CarriesGateMatrix(rec->kind) && (arity == 1 || arity == 2)) {
    const uint64_t dim = uint64_t{1} << arity;
    if (rows != dim || cols != dim) r.Fail("a gate's matrix does not fit its qubits");
    if (arity == 2 && rec->qubits[0] == rec->qubits[1]) r.Fail("a gate names one qubit twice");
  }
  // 8 bytes per name is its length prefix.
  rec->sub_names =
      r.List<std::string>(8, [](ByteReader& in) { return in.Text("a box's qubit name"); });
  rec->has_condition = r.Bool();
  rec->condition_value = r.I64();
  rec->condition_on_bit = r.Bool();
  rec->condition_bit = r.I64();
  rec->condition_register.name = r.Text("a condition's register name");
  rec->condition_register.start = r.I32();
  rec->condition_register.size = r.I32();
  rec->condition_register.qubits = ReadI64s(r);
  // An empty qubit list is allowed; otherwise its length must equal the size, with a negative size
  // counted as 0.
  if (!rec->condition_register.qubits.empty() &&
      rec->condition_register.qubits.size() !=
          static_cast<uint64_t>(std::max<int32_t>(rec->condition_register.size, 0))) {
    r.Fail("a condition's register and its qubits differ in size");
  }
  // Version 1 records keep the identity and open flag at their defaults.
  if (limits.version >= 2) {
    rec->condition_register.identity = r.U64();
    rec->condition_register.open = r.Bool();
    if (rec->condition_register.open && rec->condition_register.identity == 0) {
      r.Fail("a condition waits for a register it does not name");
    }
  }
  if (limits.version >= 3) {
    rec->placed_clbits = ReadU64s(r);
    for (uint64_t c : rec->placed_clbits) {
      if (c >= limits.clbits) r.Fail("a box was placed on classical bit " + std::to_string(c));
    }
    rec->placed_condition_bit = r.I64();
    if (rec->placed_condition_bit < -1) r.Fail("a box's condition reads a negative bit");
    // A record counts as placed if it has placed classical bits or a condition bit other than -1,
    // and only a composite may be.
    const bool placed = !rec->placed_clbits.empty() || rec->placed_condition_bit != -1;
    if (placed && rec->kind != kind::kComposite) r.Fail("only a box is placed with bits");
    rec->condition_boxes_out = r.I32();
    if (rec->condition_boxes_out < -1) r.Fail("a condition's register lies a negative way out");
  }
  return rec;
}

// Pre-order, each record followed by its sub-records; a stack of our own
// walks nests of any depth.
void WriteRecords(ByteWriter& w, const InstructionList& top) {
  // Per slot: a presence flag, the fields, the sub-record count, then the sub-records.
  w.U64(top.size());
  std::vector<std::pair<const InstructionList*, size_t>> stack{{&top, 0}};
  while (!stack.empty()) {
    // `next` is advanced before emplace_back, which may reallocate the stack and leave these
    // references dangling.
    auto& [list, next] = stack.back();
    if (next == list->size()) {
      stack.pop_back();
      continue;
    }
    const InstructionPtr& rec = (*list)[next++];
    w.Bool(rec != nullptr);
    if (!rec) continue;
    WriteRecordFields(w, *rec);
    w.U64(rec->sub_instructions.size());
    if (!rec->sub_instructions.empty()) stack.emplace_back(&rec->sub_instructions, 0);
  }
}

void ReadRecords(ByteReader& r, InstructionList& top, const Limits& limits) {
  struct Frame {
    InstructionList* list;
    uint64_t remaining;
  };
  std::vector<Frame> stack;
  // Each record starts with a one-byte flag, so the count cannot exceed the bytes left.
  const uint64_t count = r.Count(1);
  top.reserve(static_cast<size_t>(count));
  stack.push_back({&top, count});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.remaining == 0) {
      stack.pop_back();
      continue;
    }
    --frame.remaining;
    // The list pointer is taken now because push_back below may reallocate the stack and
    // invalidate `frame`.
    InstructionList* list = frame.list;
    // Circuits never hold empty record slots, and nothing that reads them expects one.
    if (!r.Bool()) r.Fail("a record is missing");
    InstructionPtr rec = ReadRecordFields(r, limits);
    const uint64_t subs = r.Count(1);
    // Only composites may hold sub-records, which also bounds what the stack holds.
    if (subs != 0 && rec->kind != kind::kComposite) r.Fail("only a composite holds records");
    rec->sub_instructions.reserve(static_cast<size_t>(subs));
    // The record is appended before its sub-records are read, keeping pre-order;
    // rec->sub_instructions stays at a fixed address because the record lives in its own heap
    // block, even if `list` reallocates.
    list->push_back(rec);
    if (subs != 0) stack.push_back({&rec->sub_instructions, subs});
  }
}

void WriteBody(ByteWriter& w, const QuantumCircuit& qc) {
  // The field order must match ReadBody exactly.
  w.U64(qc.total_qubits);
  w.Bool(qc.registers_built);
  w.Bool(qc.registers_named);
  w.I32(qc.shots);
  WriteI64s(w, qc.classical_bits);
  WriteU64s(w, qc.touched_qubits);
  WriteRegisters(w, qc.quantum_registers);
  WriteRegisters(w, qc.ancilla_registers);
  WriteRegisters(w, qc.classical_registers);
  w.U64(qc.num_qubits);
  w.U64(qc.num_ancillas);
  w.U64(qc.num_clbits);
  w.Str(qc.header);
  w.I32(qc.instances);
  w.F64(qc.global_phase);
  w.Str(qc.prefix);
  w.Str(qc.name);
  w.U64(qc.max_bond_dimension);
  w.I64(qc.first_measure_index);
  w.U64(qc.num_ctrl_qubits);
  w.Bool(qc.quiet);
  WriteI64s(w, qc.qubit_map);
  WriteRecords(w, qc.instructions);
}

std::unique_ptr<QuantumCircuit> ReadBody(ByteReader& r, uint32_t version) {
  // Version 1 registers carry no identities.
  const bool with_identity = version >= 2;
  auto qc = std::make_unique<QuantumCircuit>(QuantumCircuit::RestoreTag{});
  qc->total_qubits = r.U64();
  if (qc->total_qubits > kMaxCircuitQubits) r.Fail("too many qubits");
  qc->registers_built = r.Bool();
  qc->registers_named = r.Bool();
  qc->shots = r.I32();
  qc->classical_bits = ReadI64s(r);
  if (qc->classical_bits.size() > kMaxCircuitQubits) r.Fail("too many classical bits");
  qc->touched_qubits = ReadU64s(r);
  if (qc->touched_qubits.size() != qc->total_qubits) r.Fail("the qubit marks do not fit");
  qc->quantum_registers = ReadRegisters<QuantumRegister>(r, with_identity);
  qc->ancilla_registers = ReadRegisters<AncillaRegister>(r, with_identity);
  qc->classical_registers = ReadRegisters<ClassicalRegister>(r, with_identity);
  qc->num_qubits = r.U64();
  qc->num_ancillas = r.U64();
  qc->num_clbits = r.U64();
  if (qc->num_qubits > kMaxCircuitQubits || qc->num_ancillas > kMaxCircuitQubits ||
      qc->num_clbits > kMaxCircuitQubits) {
    r.Fail("a count is out of range");
  }
  // The qubit registers tile the circuit's qubits exactly, as every constructor
  // leaves them; a register that claims more would make its readers allocate
  // for qubits that are not there.
  if (RegisterTotal(r, qc->quantum_registers) != qc->num_qubits ||
      RegisterTotal(r, qc->ancilla_registers) != qc->num_ancillas ||
      qc->num_qubits + qc->num_ancillas != qc->total_qubits) {
    r.Fail("the registers do not fit the qubits");
  }
  // Classical registers are only checked for negative sizes; their total is not compared with
  // anything.
  RegisterTotal(r, qc->classical_registers);
  qc->header = r.Text("the header");
  qc->instances = r.I32();
  qc->global_phase = r.F64();
  qc->prefix = r.Text("the name prefix");
  qc->name = r.Text("the circuit's name");
  qc->max_bond_dimension = r.U64();
  // A bond cap of 0 is refused.
  if (qc->max_bond_dimension == 0) r.Fail("the bond cap is 0");
  qc->first_measure_index = r.I64();
  qc->num_ctrl_qubits = r.U64();
  qc->quiet = r.Bool();
  qc->qubit_map = ReadI64s(r);
  if (!qc->qubit_map.empty()) {
    if (qc->qubit_map.size() != qc->total_qubits) r.Fail("the qubit placement does not fit");
    // {1,0,2} passes; {0,0,1} fails at the second 0 and {0,3,1} at 3.
    std::vector<char> seen(qc->qubit_map.size(), 0);
    for (int64_t p : qc->qubit_map) {
      if (p < 0 || static_cast<uint64_t>(p) >= seen.size() || seen[static_cast<size_t>(p)]) {
        r.Fail("the qubit placement is not a permutation");
      }
      seen[static_cast<size_t>(p)] = 1;
    }
  }
  // Classical indices may reach the larger of total qubits and classical bits: with 5 qubits and 3
  // classical bits, indices below 5 pass.
  const Limits limits{qc->total_qubits,
                      std::max<uint64_t>(qc->total_qubits, qc->classical_bits.size()), version};
  ReadRecords(r, qc->instructions, limits);
  // -1 means no measure; the index may equal the record count, so it is checked only after the
  // records are read.
  if (qc->first_measure_index < -1 ||
      qc->first_measure_index > static_cast<int64_t>(qc->instructions.size())) {
    r.Fail("the first measure lies outside the records");
  }
  return qc;
}

// Each register type maps to its own four-byte tag, shared by encoder and decoder.
template <class R>
const char* RegisterMagic();
template <>
const char* RegisterMagic<QuantumRegister>() {
  return kQuantumRegisterMagic;
}
template <>
const char* RegisterMagic<AncillaRegister>() {
  return kAncillaRegisterMagic;
}
template <>
const char* RegisterMagic<ClassicalRegister>() {
  return kClassicalRegisterMagic;
}

// The type name shown in a DecodeError.
template <class R>
const char* RegisterWhat();
template <>
const char* RegisterWhat<QuantumRegister>() {
  return "QuantumRegister";
}
template <>
const char* RegisterWhat<AncillaRegister>() {
  return "AncillaRegister";
}
template <>
const char* RegisterWhat<ClassicalRegister>() {
  return "ClassicalRegister";
}

}  // namespace

std::string EncodeCircuit(const QuantumCircuit& circuit) {
  ByteWriter w;
  w.Raw(std::string(kCircuitMagic, 4));
  w.U32(kCircuitFormatVersion);
  WriteBody(w, circuit);
  // The last run's executed records and start text carry the circuit's timings.
  std::shared_ptr<const QuantumCircuit> executed;
  std::string start_text;
  {
    // Both fields are copied under the run's lock; the shared_ptr copy keeps the executed circuit
    // alive while it is written after unlocking.
    std::lock_guard lock(circuit.last_run->mutex);
    executed = circuit.last_run->executed;
    start_text = circuit.last_run->start_text;
  }
  w.Bool(executed != nullptr);
  if (executed) WriteBody(w, *executed);
  w.Str(start_text);
  return w.Take();
}

std::unique_ptr<QuantumCircuit> DecodeCircuit(const std::string& bytes) {
  ByteReader r(bytes, "QuantumCircuit");
  // Any version from the oldest to the current reads; the found version decides which fields
  // ReadBody expects.
  const uint32_t version =
      r.Header(kCircuitMagic, kOldestCircuitFormatVersion, kCircuitFormatVersion);
  std::unique_ptr<QuantumCircuit> qc = ReadBody(r, version);
  std::shared_ptr<const QuantumCircuit> executed;
  // The executed circuit is read with the same version and limits as the main body.
  if (r.Bool()) executed = ReadBody(r, version);
  std::string start_text = r.Text("the last run's start time");
  // The last run is set only after End succeeds; on any throw the partly built circuit is freed by
  // its unique_ptr.
  r.End();
  qc->last_run->executed = std::move(executed);
  qc->last_run->start_text = std::move(start_text);
  return qc;
}

template <class R>
std::string EncodeRegister(const R& reg) {
  ByteWriter w;
  // No identity is written, so the decoder gives the register a new one.
  w.Raw(std::string(RegisterMagic<R>(), 4));
  w.U32(kRegisterFormatVersion);
  w.I32(reg.size());
  w.Str(reg.name());
  w.I32(reg.start());
  return w.Take();
}

template <class R>
std::unique_ptr<R> DecodeRegister(const std::string& bytes) {
  ByteReader r(bytes, RegisterWhat<R>());
  r.Header(RegisterMagic<R>(), kRegisterFormatVersion);
  // false: the form has no identity field, so the restored register gets a new identity.
  std::unique_ptr<R> reg = ReadRegister<R>(r, false);
  r.End();
  return reg;
}

// The templates are defined only in this file, so each register type is instantiated here for
// other files to link against.
template std::string EncodeRegister(const QuantumRegister&);
template std::string EncodeRegister(const AncillaRegister&);
template std::string EncodeRegister(const ClassicalRegister&);
template std::unique_ptr<QuantumRegister> DecodeRegister(const std::string&);
template std::unique_ptr<AncillaRegister> DecodeRegister(const std::string&);
template std::unique_ptr<ClassicalRegister> DecodeRegister(const std::string&);

}  // namespace velorin
