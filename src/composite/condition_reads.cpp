#include "composite/condition_reads.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <tuple>

#include "circuit/errors.h"
#include "circuit/quantum_circuit.h"

namespace velorin {

namespace {

constexpr int64_t kNone = -1;

// What may have come last into one bit (the qubits measured into it) or out
// of one qubit (the bits its measures wrote): possibly nothing, and up to two
// distinct sources, enough to name one that differs from any given value.
struct Sources {
  bool none = true;
  int64_t first = kNone;
  int64_t second = kNone;

  void Set(int64_t value) {
    none = false;
    first = value;
    second = kNone;
  }
  // A write that may not happen: what was there may stay.
  void Add(int64_t value) {
    if (value == first || value == second) return;
    if (first == kNone) {
      first = value;
    } else if (second == kNone) {
      second = value;
    }
  }
  int64_t OtherThan(int64_t value) const {
    if (first != kNone && first != value) return first;
    if (second != kNone && second != value) return second;
    return kNone;
  }
  // Either of two states, as after a box that may not have run.
  static Sources Either(const Sources& one, const Sources& other) {
    Sources either = one;
    either.none = one.none || other.none;
    if (other.first != kNone) either.Add(other.first);
    if (other.second != kNone) either.Add(other.second);
    return either;
  }
};

auto Key(const BitMismatch& m) {
  return std::tie(m.kind, m.bit, m.qubit, m.other_bit, m.other_qubit, m.box);
}

// The program in order, composites through their parts, tracking per bit and
// per qubit what a measure may have left there.
class MismatchWalk {
 public:
  explicit MismatchWalk(const QuantumCircuit& circuit)
      : n_(circuit.total_qubits),
        writers_(n_),
        targets_(n_),
        bit_of_(n_, kNone),
        qubit_of_(n_, kNone),
        many_bits_(n_, 0),
        many_qubits_(n_, 0),
        frame_(circuit.ClassicalFrame()) {}

  std::vector<BitMismatch> Run(const InstructionList& list) {
    struct Frame {
      const InstructionList* list;
      size_t next;
      bool conditional;  // the records of a box that runs only when its condition holds
    };
    std::vector<Frame> stack{{&list, 0, false}};
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next >= frame.list->size()) {
        if (frame.conditional) CloseScope();
        stack.pop_back();
        if (!boxes_.empty() && boxes_.size() == stack.size()) boxes_.pop_back();
        continue;
      }
      const Instruction* record = (*frame.list)[frame.next++].get();
      if (record == nullptr) continue;
      if (record->has_condition) Condition(*record);
      if (record->kind == kind::kComposite) {
        boxes_.push_back(record);
        if (record->has_condition) OpenScope();
        stack.push_back({&record->sub_instructions, 0, record->has_condition});  // `frame` moves
      } else if (record->kind == kind::kMeasure) {
        Measure(*record);
      }
    }
    CountsOrder();
    return std::move(found_);
  }

  // Where a written text tests another bit than the program reads, in
  // program order of first sight; valid after Run.
  std::vector<BitMismatch> TextReadings() { return std::move(text_found_); }

 private:
  // Inside a box that may not run, its own records still run in order: a
  // measure there is sure for what follows it in the box. What the box found
  // is kept, per bit and per qubit it changes, to be joined when it ends.
  struct Scope {
    std::vector<std::pair<size_t, Sources>> found;
    std::vector<bool> kept;  // per entry: writers_ then targets_
  };

  Sources& Entry(size_t entry) { return entry < n_ ? writers_[entry] : targets_[entry - n_]; }

  static void Keep(Scope& scope, size_t entry, const Sources& found) {
    if (scope.kept[entry]) return;
    scope.kept[entry] = true;
    scope.found.emplace_back(entry, found);
  }

  // The entry, about to change.
  Sources& Change(size_t entry) {
    if (!scopes_.empty()) Keep(scopes_.back(), entry, Entry(entry));
    return Entry(entry);
  }

  void OpenScope() { scopes_.push_back({{}, std::vector<bool>(2 * n_, false)}); }

  void CloseScope() {
    Scope scope = std::move(scopes_.back());
    scopes_.pop_back();
    for (const auto& [entry, found] : scope.found) {
      // Untouched by the scope around until this one opened: it found the same.
      if (!scopes_.empty()) Keep(scopes_.back(), entry, found);
      Entry(entry) = Sources::Either(found, Entry(entry));
    }
  }

  bool InRange(int64_t index) const { return index >= 0 && static_cast<uint64_t>(index) < n_; }

  void Note(BitMismatch mismatch) {
    if (seen_.insert(mismatch).second) found_.push_back(std::move(mismatch));
  }

  // The bits a box was given: a gate's box keeps them as its own bits.
  static const std::vector<uint64_t>& GivenBits(const Instruction& box) {
    return box.clbits.empty() ? box.placed_clbits : box.clbits;
  }

  // A bit numbered `place` in the circuit that boxes_[depth - 1] was made
  // from, in the circuit run: the first box from there outwards that was
  // given bits says which; a box given none keeps the numbering around it.
  int64_t BitAt(int64_t place, size_t depth) const {
    for (size_t level = depth; level > 0; --level) {
      const std::vector<uint64_t>& clbits = GivenBits(*boxes_[level - 1]);
      if (clbits.empty()) continue;
      return static_cast<uint64_t>(place) < clbits.size()
                 ? static_cast<int64_t>(clbits[static_cast<size_t>(place)])
                 : kNone;
    }
    return place;
  }

  // The bit at `place` among those of `box`, which sits inside
  // boxes_[0 .. depth): where the box was given it; a bit the box was not
  // given keeps its number in the circuit around the box.
  int64_t BoxBitAt(const Instruction& box, int64_t place, size_t depth) const {
    if (place < 0) return kNone;
    const std::vector<uint64_t>& given = GivenBits(box);
    if (static_cast<uint64_t>(place) < given.size()) {
      return static_cast<int64_t>(given[static_cast<size_t>(place)]);
    }
    return BitAt(place, depth);
  }

  // The bit a condition inside boxes_[0 .. depth) meant, for the qubit it
  // tests: placing a box moves its conditions' bits with its qubits, so the
  // innermost box placed on that qubit gives the bit's number in its own
  // circuit.
  int64_t MeantBit(int64_t tested, size_t depth) const {
    for (size_t level = depth; level > 0; --level) {
      const int64_t place = PlaceIn(*boxes_[level - 1], tested);
      if (place != kNone) return BitAt(place, level);
    }
    return tested;
  }

  static int64_t PlaceIn(const Instruction& box, int64_t qubit) {
    const auto it = std::find(box.qubits.begin(), box.qubits.end(), static_cast<uint64_t>(qubit));
    return it == box.qubits.end() ? kNone : it - box.qubits.begin();
  }

  // A condition reads `bit` and the run tests qubit `tested` for it.
  void Read(int64_t bit, int64_t tested, bool tests_zero, const Instruction* box,
            bool on_box = false) {
    // A text tests the bit of the tested qubit, whatever that bit holds.
    if (box != nullptr && bit != tested) {
      BitMismatch reading{on_box ? BitMismatchKind::kBoxCondition : BitMismatchKind::kBoxPlacement,
                          bit, tested, kNone, kNone, box->name};
      if (text_seen_.insert(reading).second) text_found_.push_back(std::move(reading));
    }
    const Sources unwritten;
    const Sources& into = InRange(bit) ? writers_[static_cast<size_t>(bit)] : unwritten;
    const Sources& from = InRange(tested) ? targets_[static_cast<size_t>(tested)] : unwritten;
    const int64_t writer = into.OtherThan(tested);
    const int64_t elsewhere = from.OtherThan(bit);
    // An unmeasured qubit tests as no value at all, where an unwritten bit
    // reads 0; in a register both count 0.
    const bool unwritten_zero = into.none && tests_zero;
    if (writer == kNone && elsewhere == kNone && !unwritten_zero) return;
    BitMismatch m{BitMismatchKind::kUnwrittenRead, bit, tested, kNone, kNone, {}};
    if (box != nullptr && bit != tested) {
      m.kind = on_box ? BitMismatchKind::kBoxCondition : BitMismatchKind::kBoxPlacement;
      m.other_qubit = writer;
      m.box = box->name;
    } else if (writer != kNone) {
      m.kind = BitMismatchKind::kForeignWrite;
      m.other_qubit = writer;
    } else if (elsewhere != kNone) {
      m.kind = BitMismatchKind::kOtherBitMeasured;
      m.other_bit = elsewhere;
    }
    Note(std::move(m));
  }

  void Condition(const Instruction& record) {
    const size_t depth = boxes_.size();
    const Instruction* box = depth > 0 ? boxes_.back() : nullptr;
    if (record.condition_on_bit) {
      const int64_t tested = record.condition_bit;
      // Below 0: a bit the box's own circuit never had, never tested.
      if (tested < 0) return;
      int64_t bit = depth > 0 ? MeantBit(tested, depth) : tested;
      // A bit condition that came with a gate reads the bit it was written
      // with, in the circuit the box was placed in; the run tests the qubit
      // it moved to with the gate's qubits.
      int64_t written = record.kind == kind::kComposite ? record.placed_condition_bit : kNone;
      // Byte forms that did not keep it: a tested qubit of the box's own
      // is taken to have moved there from that index.
      if (written < 0 && record.kind == kind::kComposite && !record.clbits.empty()) {
        written = PlaceIn(record, tested);
      }
      if (written >= 0) {
        bit = BitAt(written, depth);
        box = &record;
      }
      Read(bit, tested, record.condition_value == 0, box, written >= 0);
      return;
    }
    // A gate brought the register's start: of a register of the box's own
    // circuit, its bit k is the box's bit at start + k, read where the box
    // was given it; of one that no circuit around held, bit start + k of the
    // circuit the box was placed in, as a bit condition reads. A circuit
    // further out that took the register since (`condition_boxes_out`) gives
    // the bits below instead.
    const int64_t start = record.kind == kind::kComposite ? record.placed_condition_bit : kNone;
    const bool unheld = record.condition_register.open;
    if (start >= 0 && (unheld || record.condition_boxes_out < 0)) {
      VisitRegisterConditionQubits(record.condition_register, n_, [&](int64_t k, uint64_t qubit) {
        const int64_t place = k <= std::numeric_limits<int64_t>::max() - start ? start + k : kNone;
        const int64_t bit = !unheld      ? BoxBitAt(record, place, depth)
                            : place >= 0 ? BitAt(place, depth)
                                         : kNone;
        Read(bit, static_cast<int64_t>(qubit), false, &record, true);
        return true;
      });
      return;
    }
    std::vector<int64_t> tested;
    VisitRegisterConditionQubits(record.condition_register, n_, [&](int64_t, uint64_t qubit) {
      tested.push_back(static_cast<int64_t>(qubit));
      return true;
    });
    const int32_t out = record.condition_boxes_out;
    if (out >= 0 && static_cast<size_t>(out) <= depth) {
      for (int64_t qubit : tested) Read(BitOfCircuitOut(qubit, out, depth), qubit, false, box);
      return;
    }
    // Not known where the register was found: a register of the circuit run
    // reads its own bits wherever it sits; any other, those of the innermost
    // box placed on the qubit.
    const ConditionRegister* held = FindRegister(frame_, record.condition_register.identity);
    bool whole = held != nullptr && record.condition_register.identity != 0;
    for (size_t k = 0; whole && k < tested.size(); ++k) {
      whole = tested[k] == int64_t{held->start} + static_cast<int64_t>(k);
    }
    for (int64_t qubit : tested) {
      Read(depth > 0 && !whole ? MeantBit(qubit, depth) : qubit, qubit, false, box);
    }
  }

  // The bit a condition inside boxes_[0 .. depth) meant for the qubit it
  // tests, when its bits are numbered in the circuit `out` boxes out from it:
  // there the qubit's index is the bit's.
  int64_t BitOfCircuitOut(int64_t tested, int32_t out, size_t depth) const {
    const size_t level = depth - static_cast<size_t>(out);
    if (level == 0) return tested;
    const int64_t place = PlaceIn(*boxes_[level - 1], tested);
    return place == kNone ? kNone : BitAt(place, level);
  }

  void Measure(const Instruction& record) {
    if (record.qubits.empty() || record.clbits.empty()) return;
    const auto qubit = static_cast<int64_t>(record.qubits[0]);
    const auto bit = static_cast<int64_t>(record.clbits[0]);
    if (!InRange(qubit) || !InRange(bit)) return;
    Sources& into = Change(static_cast<size_t>(bit));
    Sources& from = Change(n_ + static_cast<size_t>(qubit));
    if (record.has_condition) {
      into.Add(qubit);
      from.Add(bit);
    } else {
      into.Set(qubit);
      from.Set(bit);
    }
    if (SecondPartner(bit_of_, many_bits_, qubit, bit)) {
      Note({BitMismatchKind::kQubitInManyBits, bit_of_[static_cast<size_t>(qubit)], qubit, bit,
            kNone, {}});
    }
    if (SecondPartner(qubit_of_, many_qubits_, bit, qubit)) {
      Note({BitMismatchKind::kBitFromManyQubits, bit, qubit_of_[static_cast<size_t>(bit)], kNone,
            qubit, {}});
    }
  }

  // Keeps `partner` as the first of `index`'s partners; true the first time
  // another one comes.
  static bool SecondPartner(std::vector<int64_t>& first, std::vector<uint8_t>& said,
                            int64_t index, int64_t partner) {
    int64_t& kept = first[static_cast<size_t>(index)];
    if (kept == kNone) {
      kept = partner;
      return false;
    }
    if (kept == partner || said[static_cast<size_t>(index)]) return false;
    said[static_cast<size_t>(index)] = 1;
    return true;
  }

  // A counts key lists qubits from the highest down; the bits they were
  // measured into must fall in the same order.
  void CountsOrder() {
    int64_t previous = kNone;
    for (uint64_t q = 0; q < n_; ++q) {
      const int64_t bit = bit_of_[q];
      if (bit == kNone) continue;
      if (previous != kNone && bit < bit_of_[static_cast<size_t>(previous)]) {
        Note({BitMismatchKind::kCountsOrder, bit_of_[static_cast<size_t>(previous)], previous, bit,
              static_cast<int64_t>(q), {}});
      }
      previous = static_cast<int64_t>(q);
    }
  }

  uint64_t n_;
  std::vector<Sources> writers_;  // per bit
  std::vector<Sources> targets_;  // per qubit
  std::vector<int64_t> bit_of_;    // per qubit: the first bit it was measured into
  std::vector<int64_t> qubit_of_;  // per bit: the first qubit measured into it
  std::vector<uint8_t> many_bits_;    // per qubit: said to go into several bits
  std::vector<uint8_t> many_qubits_;  // per bit: said to come from several qubits
  RegisterFrame frame_;
  std::vector<const Instruction*> boxes_;  // the composites around the record, outermost first
  std::vector<Scope> scopes_;              // the boxes around it that may not run, likewise
  std::set<BitMismatch> seen_;
  std::vector<BitMismatch> found_;
  std::set<BitMismatch> text_seen_;
  std::vector<BitMismatch> text_found_;
};

// One sentence part per kind; {bit}, {qubit}, {bit2}, {qubit2} and {box} are
// filled in, and `fix` picks the advice that mends it.
enum Fix : uint8_t { kOwnBit, kBoxBits, kBoxConditionQubit, kMeasureFirst, kFixCount };

struct Template {
  BitMismatchKind kind;
  const char* text;
  Fix fix;
};

constexpr Template kTemplates[] = {
    {BitMismatchKind::kForeignWrite,
     "a condition reads {bit}, which a measure writes from {qubit2}, but tests {qubit}'s last "
     "outcome",
     kOwnBit},
    {BitMismatchKind::kOtherBitMeasured,
     "a condition reads {bit}, but tests {qubit}'s last outcome, which a measure writes into "
     "{bit2}",
     kOwnBit},
    {BitMismatchKind::kBoxPlacement,
     "a condition in {box} reads {bit}, the bit the box was given there, but tests {qubit}'s "
     "last outcome, the qubit the box was given at that place",
     kBoxBits},
    {BitMismatchKind::kBoxCondition,
     "a condition on {box} reads {bit}, but tests {qubit}'s last outcome, the qubit the box was "
     "given at that bit's index",
     kBoxConditionQubit},
    {BitMismatchKind::kUnwrittenRead,
     "a condition tests {bit} for 0 where no measure may have written it yet: a classical bit "
     "starts at 0, but {qubit} has no outcome then and the condition does not hold",
     kMeasureFirst},
    {BitMismatchKind::kQubitInManyBits,
     "{qubit} is measured into several bits ({bit}, {bit2}), but counts keep one character for it, "
     "its last outcome",
     kOwnBit},
    {BitMismatchKind::kBitFromManyQubits,
     "{bit} is written from several qubits ({qubit}, {qubit2}), but counts keep a character for "
     "each qubit",
     kOwnBit},
    {BitMismatchKind::kCountsOrder,
     "{qubit} is measured into {bit} and {qubit2} into {bit2}, but counts order their characters "
     "by qubit, not by bit",
     kOwnBit},
};

// A written text tests each condition at the bit of the qubit the run tests:
// where a box had the program read another bit, the text reads otherwise.
// {tested} names the bit of the tested qubit.
constexpr Template kTextTemplates[] = {
    {BitMismatchKind::kBoxPlacement,
     "a condition in {box} reads {bit}, the bit the box was given there, but the text tests "
     "{tested}",
     kBoxBits},
    {BitMismatchKind::kBoxCondition,
     "a condition on {box} reads {bit}, but the text tests {tested}",
     kBoxConditionQubit},
};

constexpr const char* kRunIntro =
    "outcomes are kept per qubit, not in classical bits: a condition on bit b tests qubit b's "
    "last outcome and counts show each measured qubit's last outcome in qubit order, so this "
    "circuit's conditions or counts can differ from what its classical bits would hold:";

constexpr const char* kTextIntro =
    "outcomes are kept per qubit, not in classical bits: the OpenQASM text tests each condition "
    "at the bit of the qubit the run tests, so read back it runs as this circuit does, but its "
    "conditions read other bits than this circuit's program:";

constexpr const char* kFixes[kFixCount] = {
    "measure each qubit into the bit of its own index (measure(q, q); in OpenQASM, declare the "
    "classical registers in the order of the qubits they receive)",
    "place a box's bits at the indices of the qubits it is placed on",
    "condition a box on a register of the circuit it is placed in, or place it so that its "
    "qubit at the condition's bit index is that bit's own",
    "measure a qubit before a condition tests its bit for 0",
};

std::string Named(const std::pair<int64_t, std::string>& place) {
  return place.second + "[" + std::to_string(place.first) + "]";
}

std::string QubitName(const QuantumCircuit& circuit, int64_t qubit) {
  try {
    return Named(circuit.LocateQubit(qubit));
  } catch (const RunTimeError&) {
    return "qubit " + std::to_string(qubit);
  }
}

std::string BitName(const QuantumCircuit& circuit, int64_t bit) {
  if (bit < 0) return "a bit the box was not given";
  try {
    return Named(circuit.LocateClbit(bit));
  } catch (const RunTimeError&) {
    return "bit " + std::to_string(bit);
  }
}

// The template with each {field} filled in one pass, so that no name given
// by the program is read as a field.
std::string Filled(const char* form, const QuantumCircuit& circuit, const BitMismatch& m) {
  std::string text;
  for (const char* at = form; *at != '\0'; ++at) {
    const char* end = *at == '{' ? std::strchr(at, '}') : nullptr;
    if (end == nullptr) {
      text += *at;
      continue;
    }
    const std::string field(at + 1, end);
    if (field == "bit") text += BitName(circuit, m.bit);
    if (field == "bit2") text += BitName(circuit, m.other_bit);
    if (field == "qubit") text += QubitName(circuit, m.qubit);
    if (field == "qubit2") text += QubitName(circuit, m.other_qubit);
    if (field == "tested") text += BitName(circuit, m.qubit);
    if (field == "box") text += m.box.empty() ? std::string("a box") : "box '" + m.box + "'";
    at = end;
  }
  return text;
}

template <size_t N>
const Template* FormOf(const Template (&forms)[N], BitMismatchKind kind) {
  return std::find_if(std::begin(forms), std::end(forms),
                      [&](const Template& t) { return t.kind == kind; });
}

// `intro`, then the first `listed` mismatches, each in its form, how many more,
// and the fixes that fit. Each mismatch has a form among `forms`.
template <size_t N>
std::string Described(const QuantumCircuit& circuit, const std::vector<BitMismatch>& mismatches,
                      size_t listed, const char* intro, const Template (&forms)[N]) {
  std::string text = intro;
  bool fixes[kFixCount] = {};
  const size_t shown = std::min(listed, mismatches.size());
  for (size_t i = 0; i < mismatches.size(); ++i) {
    const BitMismatch& m = mismatches[i];
    const Template* form = FormOf(forms, m.kind);
    fixes[form->fix] = true;
    if (i >= shown) continue;
    text += (i == 0 ? " " : "; ") + Filled(form->text, circuit, m);
  }
  if (mismatches.size() > shown) {
    text += "; and " + std::to_string(mismatches.size() - shown) + " more";
  }
  text += ". To have them alike, ";
  bool first = true;
  for (size_t f = 0; f < kFixCount; ++f) {
    if (!fixes[f]) continue;
    text += (first ? "" : "; ") + std::string(kFixes[f]);
    first = false;
  }
  return text + ".";
}

}  // namespace

bool BitMismatch::operator<(const BitMismatch& other) const { return Key(*this) < Key(other); }
bool BitMismatch::operator==(const BitMismatch& other) const { return Key(*this) == Key(other); }

std::vector<BitMismatch> FindBitMismatches(const QuantumCircuit& circuit) {
  return MismatchWalk(circuit).Run(circuit.instructions);
}

std::string DescribeBitMismatches(const QuantumCircuit& circuit,
                                  const std::vector<BitMismatch>& mismatches, size_t listed) {
  return Described(circuit, mismatches, listed, kRunIntro, kTemplates);
}

std::vector<BitMismatch> FindTextReadings(const QuantumCircuit& circuit) {
  MismatchWalk walk(circuit);
  walk.Run(circuit.instructions);
  return walk.TextReadings();
}

std::string DescribeTextReadings(const QuantumCircuit& circuit,
                                 const std::vector<BitMismatch>& readings, size_t listed) {
  if (readings.empty()) return {};
  return Described(circuit, readings, listed, kTextIntro, kTextTemplates);
}

}  // namespace velorin
