// Small builders for the engine's native tests.
#pragma once

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "circuit/quantum_circuit.h"
#include "composite/first_measure.h"
#include "engine/mps_simulator.h"

namespace velorin::testing {

constexpr double kR = 0.7071067811865476;

// A circuit of n qubits whose bonds are not capped.
inline std::unique_ptr<QuantumCircuit> NewCircuit(uint64_t n) {
  auto circuit = std::make_unique<QuantumCircuit>(n, n, "", 0.0);
  circuit->max_bond_dimension = kUnlimitedBondDimension;
  return circuit;
}

inline InstructionPtr Add1(QuantumCircuit& c, GateKind k, const Matrix& m, uint64_t q,
                           InstructionList* target = nullptr) {
  InstructionList& list = target ? *target : c.instructions;
  c.AppendOneQubitInstruction(k, m, q, {}, list, "");
  return list.back();
}

inline InstructionPtr Add2(QuantumCircuit& c, GateKind k, const Matrix& m, uint64_t a, uint64_t b,
                           InstructionList* target = nullptr) {
  InstructionList& list = target ? *target : c.instructions;
  c.AppendTwoQubitInstruction(k, m, a, b, {}, list, "");
  return list.back();
}

inline InstructionPtr Record(GateKind k, std::vector<uint64_t> qubits) {
  auto record = std::make_shared<Instruction>();
  record->kind = k;
  record->qubits = std::move(qubits);
  return record;
}

inline InstructionPtr Composite(InstructionList subs, std::string name = "block") {
  auto record = Record(kind::kComposite, {});
  record->name = std::move(name);
  record->sub_instructions = std::move(subs);
  return record;
}

inline void Push(QuantumCircuit& c, InstructionPtr record) { c.instructions.push_back(std::move(record)); }

// One shot after fixing the first-measure index, as a run does.
inline void RunOnce(MpsSimulator& engine, QuantumCircuit& c) {
  ComputeFirstMeasureIndex(c);
  engine.Run(c);
}

// A chain of `depth` composites, each holding the next; the innermost holds `leaf`.
inline InstructionPtr DeepComposite(size_t depth, InstructionPtr leaf) {
  InstructionPtr inner = std::move(leaf);
  for (size_t i = 0; i < depth; ++i) inner = Composite({inner});
  return inner;
}

// Takes a deep nest apart one level at a time, so that releasing it does not
// recurse once per level.
inline void Dismantle(InstructionPtr record) {
  while (record) {
    InstructionPtr next;
    if (!record->sub_instructions.empty()) next = record->sub_instructions.front();
    record->sub_instructions.clear();
    record = std::move(next);
  }
}

// Random factors and bonds of the given sizes, in natural order: no gauge,
// no normalisation. Bond values lie in [low, 1.5), their logarithms evenly.
inline std::unique_ptr<MpsSimulator> RandomChain(std::mt19937& rng, const std::vector<uint64_t>& bonds,
                                          double low = 0.2) {
  const uint64_t n = bonds.size() + 1;
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> exponent(std::log(low), std::log(1.5));
  auto positive = [&](std::mt19937& r) { return std::exp(exponent(r)); };
  MpsSimulator::SavedChain saved;
  saved.num_qubits = n;
  saved.measured.assign(n, -1);
  for (uint64_t p = 0; p < n; ++p) {
    const uint64_t rows = p == 0 ? 1 : bonds[p - 1];
    const uint64_t cols = p + 1 == n ? 1 : bonds[p];
    QubitTensor site;
    for (int s = 0; s < 2; ++s) {
      Matrix f(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
      for (Eigen::Index i = 0; i < f.size(); ++i) f.data()[i] = Complex(normal(rng), normal(rng));
      site.factors.push_back(f);
    }
    saved.chain.push_back(site);
    BondValues bond;
    for (uint64_t j = 0; j < cols; ++j) bond.push_back(p + 1 == n ? 1.0 : positive(rng));
    saved.bonds.push_back(bond);
    saved.position_to_qubit.push_back(static_cast<int64_t>(p));
    saved.qubit_to_position.push_back(static_cast<int64_t>(p));
  }
  return MpsSimulator::Restore(std::move(saved));
}

}  // namespace velorin::testing
