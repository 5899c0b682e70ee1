// qasm2 and the OpenQASM methods of QuantumCircuit.
#include "bindings/circuit_binding.h"
#include "bindings/file_name.h"
#include "bindings/pickling.h"
#include "circuit/errors.h"
#include "composite/condition_reads.h"
#include "qasm/qasm2.h"
#include "qasm/qasm_writer.h"

namespace velorin::bindings {

namespace {

constexpr const char* kCantOpen = "Can't open the given file.";

using Loader = std::unique_ptr<QuantumCircuit> (qasm2::*)(std::string, std::string, std::string,
                                                          bool);

// The program's source as the reader takes it: a file's name or the text.
std::string SourceText(FileName name) { return std::move(name.text); }
std::string SourceText(std::string text) { return text; }

// Reads `source` with `reader`. The reader's "can't open" text is fixed and
// names no file: the file goes beside it, as the error's cause.
template <Loader Load>
std::shared_ptr<QuantumCircuit> Read(qasm2& reader, std::string source, std::string include_path,
                                     std::string include_input_directory, bool strict) {
  const std::string named = Load == &qasm2::load ? source : std::string();
  try {
    return std::shared_ptr<QuantumCircuit>((reader.*Load)(
        std::move(source), std::move(include_path), std::move(include_input_directory), strict));
  } catch (const RunTimeError& error) {
    if (Load != &qasm2::load || std::string(error.what()) != kCantOpen) throw;
    const std::string cause = "could not open " + py::repr(ShownFileName(named)).cast<std::string>() +
                              " as a file to read";
    PyErr_SetString(PyExc_OSError, cause.c_str());
    py::raise_from(PyExc_RuntimeError, kCantOpen);
    throw py::error_already_set();
  }
}

// load and loads share one argument layout; they differ in the first
// argument (a file's name or the text), its name, the docstring and the
// reader operation.
template <Loader Load, class Source>
void DefLoader(py::class_<qasm2>& cls, const char* name, const char* first, const char* doc) {
  cls.def(
      name,
      [](qasm2& reader, Source source, std::string include_path,
         std::string include_input_directory, bool strict) {
        return Read<Load>(reader, SourceText(std::move(source)), std::move(include_path),
                          std::move(include_input_directory), strict);
      },
      py::arg(first), py::arg("include_path") = "", py::arg("include_input_directory") = "append",
      py::arg("strict") = false, doc);
}

template <Loader Load, class Source>
std::shared_ptr<QuantumCircuit> ReadWithNewReader(Source source) {
  qasm2 reader;
  return Read<Load>(reader, SourceText(std::move(source)), "", "append", false);
}

}  // namespace

// The class takes its place in the module here; load and loads are added
// once QuantumCircuit is registered, so that their signatures name it.
void BindQasmReader(py::module_& m) {
  py::class_<qasm2> reader(m, "qasm2");
  reader.def(py::init<>());
  RefuseByteForm(reader, "it holds the declarations of the programs it read; read them again");
}

void BindQasmExport(CircuitClass& cls) {
  cls.def(
      "qasm",
      [](const QuantumCircuit& circuit, bool formatted, const FileName& filename,
         const std::string& /*encoding*/) {
        QasmWriter writer;
        const std::string text = writer.Write(circuit);
        // The text tests each condition as the run does: where the program
        // reads another bit, that is said before the text goes anywhere.
        const std::string otherwise = DescribeTextReadings(circuit, FindTextReadings(circuit));
        if (!otherwise.empty()) WarnUser(otherwise);
        return PassOnQasm(text, formatted, filename.text);
      },
      py::arg("formatted") = false, py::arg("filename") = "", py::arg("encoding") = "",
      "Obtains a QASM 2.0 equivalent code for the quantum circuit");
}

void BindQasmImport(CircuitClass& cls) {
  auto reader = py::reinterpret_borrow<py::class_<qasm2>>(py::type::of<qasm2>());
  DefLoader<&qasm2::load, FileName>(reader, "load", "filename", "Loads a QASM2 file");
  DefLoader<&qasm2::loads, std::string>(reader, "loads", "qasm2string",
                                        "Loads QASM2 instructions form a character string");

  cls.def_static("from_qasm_file", &ReadWithNewReader<&qasm2::load, FileName>,
                 "Import a QASM source code from a file and create a quantum circuit")
      .def_static("from_qasm_str", &ReadWithNewReader<&qasm2::loads, std::string>,
                  "Import a QASM source code from text and create a quantum circuit");
}

}  // namespace velorin::bindings
