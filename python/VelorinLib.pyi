from __future__ import annotations
import os
import typing
_T_co = typing.TypeVar("_T_co", covariant=True)
class _SequenceLike(typing.Protocol[_T_co]):
    """
    What the module takes for a list: a sequence of such items, read by length and position
    (a list, a tuple, a range, a numpy array), but no str or bytes.
    """
    def __len__(self) -> int:
        ...
    @typing.overload
    def __getitem__(self, index: int, /) -> _T_co:
        ...
    @typing.overload
    def __getitem__(self, index: slice, /) -> typing.Any:
        ...
class JobStatus:
    """
    Members:
    
      INITIALIZING
    
      QUEUED
    
      VALIDATING
    
      RUNNING
    
      CANCELLED
    
      DONE
    
      ERROR
    """
    CANCELLED: typing.ClassVar[JobStatus]
    DONE: typing.ClassVar[JobStatus]
    ERROR: typing.ClassVar[JobStatus]
    INITIALIZING: typing.ClassVar[JobStatus]
    QUEUED: typing.ClassVar[JobStatus]
    RUNNING: typing.ClassVar[JobStatus]
    VALIDATING: typing.ClassVar[JobStatus]
    __members__: typing.ClassVar[dict[str, JobStatus]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> typing.Any:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __reduce__(self) -> tuple:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.Any) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class QuantumRegister:
    def __getitem__(self, arg0: typing.SupportsIndex) -> int:
        """
        Get item at the specified index
        """
    def __getstate__(self) -> typing.Any:
        ...
    @typing.overload
    def __init__(self, arg0: typing.SupportsIndex) -> None:
        ...
    @typing.overload
    def __init__(self, arg0: typing.SupportsIndex, arg1: str) -> None:
        ...
    def __iter__(self) -> typing.Iterator:
        ...
    def __len__(self) -> int:
        """
        Returns the number of qubits defined in this quantum register
        """
    def __reduce__(self) -> tuple:
        ...
    def __setstate__(self, state: typing.Any) -> None:
        ...
    def name(self) -> str:
        """
        Returns the name of the quantum register
        """
    def prefix(self) -> str:
        """
        Returns the prefix defined for the quantum register's name
        """
    def size(self) -> int:
        """
        Returns the number of qubits defined in this quantum register
        """
class AncillaRegister:
    def __getitem__(self, arg0: typing.SupportsIndex) -> int:
        """
        Get item at the specified index
        """
    def __getstate__(self) -> typing.Any:
        ...
    @typing.overload
    def __init__(self, arg0: typing.SupportsIndex) -> None:
        ...
    @typing.overload
    def __init__(self, arg0: typing.SupportsIndex, arg1: str) -> None:
        ...
    def __iter__(self) -> typing.Iterator:
        ...
    def __len__(self) -> int:
        """
        Returns the number of qubits defined in this ancilla register
        """
    def __reduce__(self) -> tuple:
        ...
    def __setstate__(self, state: typing.Any) -> None:
        ...
    def name(self) -> str:
        """
        Returns the name of the ancilla register
        """
    def prefix(self) -> str:
        """
        Returns the prefix defined for the ancilla register's name
        """
    def size(self) -> int:
        """
        Returns the number of qubits defined in this ancilla register
        """
class ClassicalRegister:
    def __getitem__(self, arg0: typing.SupportsIndex) -> int:
        """
        Get item at the specified index
        """
    def __getstate__(self) -> typing.Any:
        ...
    @typing.overload
    def __init__(self, arg0: typing.SupportsIndex) -> None:
        ...
    @typing.overload
    def __init__(self, arg0: typing.SupportsIndex, arg1: str) -> None:
        ...
    def __iter__(self) -> typing.Iterator:
        ...
    def __len__(self) -> int:
        """
        Returns the number of qubits defined in this classical register
        """
    def __reduce__(self) -> tuple:
        ...
    def __setstate__(self, state: typing.Any) -> None:
        ...
    def name(self) -> str:
        """
        Returns the name of the classical register
        """
    def prefix(self) -> str:
        """
        Returns the prefix defined for the classical register's name
        """
    def size(self) -> int:
        """
        Returns the number of qubits defined in this classical register
        """
class JobV1:
    def __getstate__(self) -> typing.Any:
        ...
    def __init__(self, arg0: str) -> None:
        ...
    def __reduce__(self) -> typing.Any:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def backend(self) -> BackendV2:
        """
        Fetches the backend object
        """
    def cancel(self) -> None:
        """
        Cancels the Job Id
        """
    def cancelled(self) -> bool:
        """
        Checks whether the job is cancelled or not
        """
    def done(self) -> bool:
        """
        Checks whether the job is done or not
        """
    def error_message(self) -> str | None:
        """
        Why the job ended in ERROR, as the exception type and its message (for example 'MemoryError: bad allocation'); None unless the job is in ERROR
        """
    def in_final_state(self) -> bool:
        """
        Checks whether the job is in its final state of execution
        """
    def job_id(self) -> str:
        """
        Gets the current Job Id
        """
    def result(self) -> Result:
        """
        Fetches the result of the experiment
        """
    def running(self) -> bool:
        """
        Checks whether the job is running or not
        """
    def status(self) -> JobStatus:
        """
        Status of the Job
        """
    def submit(self) -> None:
        """
        Submit a new task for execution
        """
    def wait_for_final_state(self, arg0: typing.SupportsFloat | typing.SupportsIndex, arg1: typing.SupportsFloat | typing.SupportsIndex, arg2: typing.Callable) -> None:
        """
        Waits for the job's final state
        """
    @property
    def _async(self) -> bool:
        ...
    @property
    def version(self) -> int:
        ...
class Result:
    def __getstate__(self) -> typing.Any:
        ...
    def __init__(self) -> None:
        ...
    def __reduce__(self) -> tuple:
        ...
    def __setstate__(self, state: typing.Any) -> None:
        ...
    def data(self, arg0: typing.SupportsIndex) -> dict:
        """
        Obtains the experiment data
        """
    def from_dict(self, arg0: dict) -> None:
        """
        Imports a Python dictionary
        """
    def get_amplitudes(self, states: typing.Iterable[str | typing.SupportsIndex], experiment: typing.SupportsIndex = 0) -> list[complex]:
        """
        The amplitude of each basis state, in order, read from the state however many qubits it has. A state is a bit string of the circuit's width, highest qubit first (as the keys of get_counts()), or an int whose bit q is qubit q.
        """
    def get_bond_dimensions(self, experiment: typing.SupportsIndex = 0) -> list[int]:
        """
        The size of each bond of the chain, one per cut (the number of qubits - 1).
        """
    def get_chain_order(self, experiment: typing.SupportsIndex = 0) -> list[int]:
        """
        The qubit at each position of the chain.
        """
    def get_classicalregister(self) -> str:
        """
        Gets the classical register
        """
    def get_counts(self) -> dict:
        """
        Gets the count of the experiment
        """
    def get_densitymatrix(self, experiment: typing.SupportsIndex = 0, decimals: typing.SupportsIndex = 0) -> list[list[complex]]:
        """
        Gets the density matrix
        """
    def get_discarded_weight(self, experiment: typing.SupportsIndex = 0) -> float:
        """
        The weight that the splits of the run dropped: the sum over splits of the squared Schmidt values dropped, relative to the norm there.
        """
    def get_entanglement_entropy(self, experiment: typing.SupportsIndex = 0) -> list[float]:
        """
        The von Neumann entropy in bits across each cut of the chain, one per cut: cut k parts the qubits at positions 0..k (see get_chain_order) from the rest.
        """
    def get_expectation_value(self, observable: str | typing.Sequence[tuple[str, typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex] | tuple[str, typing.Sequence[typing.SupportsIndex], typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex]], experiment: typing.SupportsIndex = 0, bound: bool = False) -> float | complex | tuple[float | complex, float]:
        """
        The expectation value of an observable in the state after the run. The observable is a Pauli string over all qubits ('XZIY', highest qubit first), a list of (Pauli string, coefficient) pairs, or a list of (Paulis, qubits, coefficient) terms such as ('ZZ', [3, 4], 0.5). A float when every coefficient is real, else a complex. With bound=True, (value, bound): the value differs from the one with nothing truncated by at most bound.
        """
    def get_fidelity_estimate(self, experiment: typing.SupportsIndex = 0) -> float:
        """
        The product over the run's splits of (1 - the weight dropped there).
        """
    def get_memory(self) -> list[str]:
        """
        Gets a dictionar of the current memory variables
        """
    def get_probabilities(self, experiment: typing.SupportsIndex = 0, decimals: typing.SupportsIndex = 0) -> list[float]:
        """
        Gets the probabilities
        """
    def get_statevector(self, experiment: typing.SupportsIndex = 0, decimals: typing.SupportsIndex = 0) -> list[complex]:
        """
        Gets the statevector of the referred qubits
        """
    def get_unitary(self, experiment: typing.SupportsIndex = 0, decimals: typing.SupportsIndex = 0) -> list[complex]:
        """
        Gets the unitary of the execution
        """
    def to_dict(self) -> dict:
        """
        Obtains a Python dictionary of the results
        """
    @property
    def backend_name(self) -> str:
        ...
    @property
    def backend_version(self) -> str:
        ...
    @property
    def date(self) -> str:
        ...
    @property
    def header(self) -> str:
        ...
    @property
    def job_id(self) -> str:
        ...
    @property
    def qobj_id(self) -> str:
        ...
    @property
    def results(self) -> list[str]:
        ...
    @property
    def status(self) -> str:
        ...
    @property
    def success(self) -> bool:
        ...
class BackendV2:
    def __getstate__(self) -> typing.Any:
        ...
    def __init__(self) -> None:
        ...
    def __reduce__(self) -> typing.Any:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def _run_seeded(self, run_input: QuantumCircuit, entropy: typing.Any, **kwargs) -> JobV1:
        """
        run(run_input, **options) with the run's random streams seeded from entropy, a sequence of 1 to 64 ints in [0, 2**32): equal entropy, circuit, shots and options give equal shots, whatever the threads.
        """
    def _stop_sync_runs(self) -> None:
        """
        For another thread: this backend's synchronous runs in progress stop at their next shot or instruction and raise RuntimeError "The run was stopped."; their jobs end CANCELLED. Runs started afterwards are not stopped.
        """
    @typing.overload
    def run(self, arg0: QuantumCircuit, **kwargs) -> JobV1:
        """
        Executes the quantum circuit using the backend
        """
    @typing.overload
    def run(self, run_input: QuantumCircuit, shots: typing.SupportsIndex = 1, sync_mode: bool = False, performance: typing.SupportsIndex = 3, quiet: bool = True, file: str | bytes | os.PathLike[str] | os.PathLike[bytes] = '') -> JobV1:
        """
        Executes the quantum circuit using the backend
        """
    @property
    def backend_version(self) -> str:
        ...
    @property
    def description(self) -> str:
        ...
    @property
    def dt(self) -> int:
        ...
    @property
    def dtm(self) -> int:
        ...
    @property
    def max_circuits(self) -> int:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def num_qubits(self) -> int:
        ...
    @property
    def online_date(self) -> str:
        ...
    @property
    def version(self) -> int:
        ...
class VelorinProvider:
    def __getstate__(self) -> typing.Any:
        ...
    def __init__(self, token: str = '', url: str = '', name: str = '', instance: str = '', proxies: dict = {}, verify: bool = False) -> None:
        ...
    def __reduce__(self) -> typing.Any:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def active_account(self) -> dict:
        """
        Provides the details of the current active account
        """
    def backends(self, arg0: str, **kwargs) -> list[str]:
        """
        Get the list of supported backends
        """
    def delete_account(self, name: str = '') -> bool:
        """
        Deletes a given account
        """
    @typing.overload
    def get_backend(self, arg0: str, **kwargs) -> BackendV2:
        """
        Get the backend
        """
    @typing.overload
    def get_backend(self, arg0: str) -> BackendV2:  # type: ignore[overload-cannot-match]
        """
        Get the backend
        """
    def save_account(self, token: str = '', url: str = '', instance: str = '', name: str = '', proxies: dict = {}, verify: bool = False, overwrite: bool = True) -> None:
        """
        Save an account
        """
    def saved_accounts(self, defaults: bool = False, name: str = '') -> dict:
        """
        Provides the list of saved accounts
        """
class qasm2:
    def __getstate__(self) -> typing.Any:
        ...
    def __init__(self) -> None:
        ...
    def __reduce__(self) -> typing.Any:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    def load(self, filename: str | bytes | os.PathLike[str] | os.PathLike[bytes], include_path: str = '', include_input_directory: str = 'append', strict: bool = False) -> QuantumCircuit:
        """
        Loads a QASM2 file
        """
    def loads(self, qasm2string: str, include_path: str = '', include_input_directory: str = 'append', strict: bool = False) -> QuantumCircuit:
        """
        Loads QASM2 instructions form a character string
        """
class Gate:
    def __init__(self, *args: typing.Any, **kwargs: typing.Any) -> None:
        ...
    def __getstate__(self) -> typing.Any:
        ...
    def __reduce__(self) -> typing.Any:
        ...
    def __reduce_ex__(self, protocol: typing.SupportsIndex) -> typing.Any:
        ...
    @typing.overload
    def c_if(self, cr: ClassicalRegister, val: typing.SupportsIndex) -> None:
        """
        Implments the IF test
        """
    @typing.overload
    def c_if(self, clbit: typing.SupportsIndex, val: typing.SupportsIndex) -> None:
        """
        Implments the IF test
        """
    @property
    def label(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def num_qubits(self) -> int:
        ...
    @property
    def params(self) -> list[float]:
        ...
class HGate(Gate):
    def __init__(self) -> None:
        ...
class XGate(Gate):
    def __init__(self) -> None:
        ...
class IGate(Gate):
    def __init__(self) -> None:
        ...
class TGate(Gate):
    def __init__(self) -> None:
        ...
class SGate(Gate):
    def __init__(self) -> None:
        ...
class TdgGate(Gate):
    def __init__(self) -> None:
        ...
class SdgGate(Gate):
    def __init__(self) -> None:
        ...
class SXGate(Gate):
    def __init__(self) -> None:
        ...
class SXdgGate(Gate):
    def __init__(self) -> None:
        ...
class YGate(Gate):
    def __init__(self) -> None:
        ...
class ZGate(Gate):
    def __init__(self) -> None:
        ...
class PhaseGate(Gate):
    def __init__(self) -> None:
        ...
class RGate(Gate):
    def __init__(self) -> None:
        ...
class RvGate(Gate):
    def __init__(self) -> None:
        ...
class RXGate(Gate):
    def __init__(self) -> None:
        ...
class RYGate(Gate):
    def __init__(self) -> None:
        ...
class RZGate(Gate):
    def __init__(self) -> None:
        ...
class UGate(Gate):
    def __init__(self) -> None:
        ...
class U0Gate(Gate):
    def __init__(self) -> None:
        ...
class U1Gate(Gate):
    def __init__(self) -> None:
        ...
class U2Gate(Gate):
    def __init__(self) -> None:
        ...
class U3Gate(Gate):
    def __init__(self) -> None:
        ...
class CXGate(Gate):
    def __init__(self) -> None:
        ...
class CYGate(Gate):
    def __init__(self) -> None:
        ...
class CZGate(Gate):
    def __init__(self) -> None:
        ...
class CHGate(Gate):
    def __init__(self) -> None:
        ...
class CSGate(Gate):
    def __init__(self) -> None:
        ...
class CSdgGate(Gate):
    def __init__(self) -> None:
        ...
class CSXGate(Gate):
    def __init__(self) -> None:
        ...
class CPGate(Gate):
    def __init__(self) -> None:
        ...
class CRXGate(Gate):
    def __init__(self) -> None:
        ...
class CRYGate(Gate):
    def __init__(self) -> None:
        ...
class CRZGate(Gate):
    def __init__(self) -> None:
        ...
class CUGate(Gate):
    def __init__(self) -> None:
        ...
class RXXGate(Gate):
    def __init__(self) -> None:
        ...
class RYYGate(Gate):
    def __init__(self) -> None:
        ...
class RZXGate(Gate):
    def __init__(self) -> None:
        ...
class RZZGate(Gate):
    def __init__(self) -> None:
        ...
class DCXGate(Gate):
    def __init__(self) -> None:
        ...
class ECRGate(Gate):
    def __init__(self) -> None:
        ...
class ISWAPGate(Gate):
    def __init__(self) -> None:
        ...
class SWAPGate(Gate):
    def __init__(self) -> None:
        ...
class CU1Gate(Gate):
    def __init__(self) -> None:
        ...
class CU3Gate(Gate):
    def __init__(self) -> None:
        ...
class CCXGate(Gate):
    def __init__(self) -> None:
        ...
class MCXGate(Gate):
    def __init__(self) -> None:
        ...
class CCZGate(Gate):
    def __init__(self) -> None:
        ...
class CSWAPGate(Gate):
    def __init__(self) -> None:
        ...
class PAULIGate(Gate):
    def __init__(self) -> None:
        ...
class RCCXGate(Gate):
    def __init__(self) -> None:
        ...
class MCPGate(Gate):
    def __init__(self) -> None:
        ...
class MCRXGate(Gate):
    def __init__(self) -> None:
        ...
class MCRYGate(Gate):
    def __init__(self) -> None:
        ...
class MCRZGate(Gate):
    def __init__(self) -> None:
        ...
class GMSGate(Gate):
    def __init__(self) -> None:
        ...
class RCCCXGate(Gate):
    def __init__(self) -> None:
        ...
class C3SQRTX(Gate):
    def __init__(self) -> None:
        ...
class MeasGate(Gate):
    def __init__(self) -> None:
        ...
class ResetGate(Gate):
    def __init__(self) -> None:
        ...
class UserGate(Gate):
    def __init__(self) -> None:
        ...
class DelayGate(Gate):
    def __init__(self) -> None:
        ...
class BarrierGate(Gate):
    def __init__(self) -> None:
        ...
class QuantumCircuit:
    @staticmethod
    def from_qasm_file(arg0: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> QuantumCircuit:
        """
        Import a QASM source code from a file and create a quantum circuit
        """
    @staticmethod
    def from_qasm_str(arg0: str) -> QuantumCircuit:
        """
        Import a QASM source code from text and create a quantum circuit
        """
    def __getstate__(self) -> typing.Any:
        ...
    @typing.overload
    def __init__(self, num_qubits: int, num_cbits: int, name: str = '', global_phase: float = 0.0, metadata: dict = {}) -> None:
        ...
    @typing.overload
    def __init__(self, num_qubits: int, name: str = '', global_phase: float = 0.0, metadata: dict = {}) -> None:
        ...
    @typing.overload
    def __init__(self, *args, name: str = '', global_phase: float = 0.0, metadata: dict = {}) -> None:
        ...
    def __reduce__(self) -> tuple:
        ...
    def __setstate__(self, state: typing.Any) -> None:
        ...
    @typing.overload
    def append(self, qc: QuantumCircuit, qubits_vector: _SequenceLike[typing.SupportsIndex], cbits_vector: _SequenceLike[typing.SupportsIndex]) -> int:
        """
        Appends a quantum circuit to the current circuit
        """
    @typing.overload
    def append(self, g: Gate, qubits_vector: _SequenceLike[typing.SupportsIndex], cbits_vector: _SequenceLike[typing.SupportsIndex]) -> int:
        """
        Appends a quantum circuit to the current circuit
        """
    @typing.overload
    def barrier(self, label: str = '') -> BarrierGate:
        """
        Implements the barrier gate
        """
    @typing.overload
    def barrier(self, qubit_list: _SequenceLike[typing.SupportsIndex], label: str = '') -> BarrierGate:
        """
        Implements the barrier gate
        """
    @typing.overload
    def barrier(self, qr: QuantumRegister, label: str = '') -> BarrierGate:
        """
        Implements the barrier gate
        """
    @typing.overload
    def barrier(self, ar: AncillaRegister, label: str = '') -> BarrierGate:
        """
        Implements the barrier gate
        """
    def c3sqrtx(self, control_qubit1: typing.SupportsIndex, control_qubit2: typing.SupportsIndex, control_qubit3: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> C3SQRTX:
        """
        Implements the triple controlled square root of X gate
        """
    def c3x(self, control_qubit1: typing.SupportsIndex, control_qubit2: typing.SupportsIndex, control_qubit3: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> MCXGate:
        """
        Implements the three controlled X gate
        """
    def c4x(self, control_qubit1: typing.SupportsIndex, control_qubit2: typing.SupportsIndex, control_qubit3: typing.SupportsIndex, control_qubit4: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> MCXGate:
        """
        Implments the four controlled X gate
        """
    def ccx(self, control_qubit1: typing.SupportsIndex, control_qubit2: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CCXGate:
        """
        Implements the controlled-controlled-x gate
        """
    def ccz(self, control_qubit1: typing.SupportsIndex, control_qubit2: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CCZGate:
        """
        Implements the controlled-controlled-z gate
        """
    def ch(self, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CHGate:
        """
        Implements the controlled-h gate
        """
    def clear(self) -> None:
        """
        Deletes all quantum gates added to the circuit
        """
    def cls_instances(self) -> int:
        """
        Obtain the number of instances of the quantum circuit
        """
    def cls_prefix(self) -> str:
        """
        The prefix text used in automatic creation of circuit names
        """
    def cnot(self, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CXGate:
        """
        Implements the controlled-not gate
        """
    @typing.overload
    def compose(self, other: QuantumCircuit, qubits: _SequenceLike[typing.SupportsIndex] = [], clbits: _SequenceLike[typing.SupportsIndex] = [], front: bool = False, inplace: bool = False, wrap: bool = False) -> QuantumCircuit:
        """
        Composes a new quantum circuit from the current circuit
        """
    @typing.overload
    def compose(self, g: Gate, qubits: _SequenceLike[typing.SupportsIndex] = [], clbits: _SequenceLike[typing.SupportsIndex] = [], front: bool = False, inplace: bool = False, wrap: bool = False) -> QuantumCircuit:
        """
        Composes a new quantum circuit from the current circuit
        """
    def control(self, num_ctrl_qubits: typing.SupportsIndex = 1, label: str = '', ctrl_state: str = '', annotated: bool = False) -> QuantumCircuit:
        """
        Returns the quantum circuit a controlled gate
        """
    def copy(self, name: str = '') -> QuantumCircuit:
        """
        Creates a copy of the quantum circuit
        """
    def copy_empty_like(self, name: str = '') -> QuantumCircuit:
        """
        Creates a copy of the quantum circuit, excluding the quantum gates
        """
    def count_ops(self) -> dict:
        """
        Provides a summary of all gate instructions
        """
    def cp(self, theta: typing.SupportsFloat | typing.SupportsIndex, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CPGate:
        """
        Implements the controlled-phase gate
        """
    def crx(self, theta: typing.SupportsFloat | typing.SupportsIndex, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CRXGate:
        """
        Implements the controlled-rx gate
        """
    def cry(self, theta: typing.SupportsFloat | typing.SupportsIndex, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CRYGate:
        """
        Implements the controlled-ry gate
        """
    def crz(self, theta: typing.SupportsFloat | typing.SupportsIndex, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CRZGate:
        """
        Implements the controlled-rz gate
        """
    def cs(self, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CSGate:
        """
        Implements the controlled-s gate
        """
    def csdg(self, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CSdgGate:
        """
        Implements the controlled-sdg gate
        """
    def cswap(self, control_qubit: typing.SupportsIndex, target_qubit1: typing.SupportsIndex, target_qubit2: typing.SupportsIndex, label: str = '') -> CSWAPGate:
        """
        Implements the controlled-swap gate
        """
    def csx(self, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CSXGate:
        """
        Implements the controlled-sx gate
        """
    def cu(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, gamma: typing.SupportsFloat | typing.SupportsIndex, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CUGate:
        """
        Implements the controlled-u gate
        """
    def cu1(self, theta: typing.SupportsFloat | typing.SupportsIndex, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CU1Gate:
        """
        Implements the controlled-u1 gate
        """
    def cu3(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CU3Gate:
        """
        Implements the controlled-u3 gate
        """
    def cx(self, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CXGate:
        """
        Implements the controlled-x gate
        """
    def cy(self, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CYGate:
        """
        Implements the controlled-y gate
        """
    def cz(self, control_qubit: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CZGate:
        """
        Implements the controlled-z gate
        """
    def dcx(self, qubit1: typing.SupportsIndex, qubit2: typing.SupportsIndex, label: str = '') -> DCXGate:
        """
        Implements the dcx gate
        """
    @typing.overload
    def delay(self, duration: typing.SupportsIndex, qubit: typing.SupportsIndex, unit: str = 'dt', label: str = '') -> DelayGate:
        """
        Adds a delay to the execution for the given qubit
        """
    @typing.overload
    def delay(self, duration: typing.SupportsIndex, qubit_vector: _SequenceLike[typing.SupportsIndex], unit: str = 'dt', label: str = '') -> DelayGate:
        """
        Adds a delay to the execution for the given qubit
        """
    @typing.overload
    def delay(self, duration: typing.SupportsIndex, qr: QuantumRegister, unit: str = 'dt', label: str = '') -> DelayGate:
        """
        Adds a delay to the execution for the given qubit
        """
    @typing.overload
    def delay(self, duration: typing.SupportsIndex, ar: AncillaRegister, unit: str = 'dt', label: str = '') -> DelayGate:
        """
        Adds a delay to the execution for the given qubit
        """
    def depth(self) -> int:
        """
        Obtains the depth of the circuit
        """
    def draw(self, output: str = 'text', scale: typing.SupportsFloat | typing.SupportsIndex = 1.0, filename: str | bytes | os.PathLike[str] | os.PathLike[bytes] = '', style: dict = {}, interactive: bool = False, plot_barriers: bool = True, reverse_bits: bool = False, justify: str = 'left', vertical_compression: str = 'medium', idle_wires: bool = True, with_layout: bool = True, fold: typing.SupportsIndex = 80, initial_state: bool = False, cregbundle: bool = True, wire_order: _SequenceLike[typing.SupportsIndex] = []) -> None:
        """
        Draws the quantum circuit
        """
    def ecr(self, qubit1: typing.SupportsIndex, qubit2: typing.SupportsIndex, label: str = '') -> ECRGate:
        """
        Implements the ecr gate
        """
    def fredkin(self, control_qubit1: typing.SupportsIndex, control_qubit2: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CSWAPGate:
        """
        Implements the controlled-swap gate
        """
    def gms(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit_list: _SequenceLike[typing.SupportsIndex], label: str = '') -> GMSGate:
        """
        Implements the MS or the Global Mølmer–Sørensen gate
        """
    @typing.overload
    def h(self, qubit: typing.SupportsIndex, label: str = '') -> HGate:
        """
        Implements the Hadamard gate
        """
    @typing.overload
    def h(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> HGate:
        """
        Implements the Hadamard gate
        """
    @typing.overload
    def h(self, qr: QuantumRegister, label: str = '') -> HGate:
        """
        Implements the Hadamard gate
        """
    @typing.overload
    def h(self, ar: AncillaRegister, label: str = '') -> HGate:
        """
        Implements the Hadamard gate
        """
    def has_register(self, *args) -> bool:
        """
        Checks whether a given register is in the circuit.
        """
    @typing.overload
    def i(self, qubit: typing.SupportsIndex, label: str = '') -> IGate:
        """
        Implements the identity gate
        """
    @typing.overload
    def i(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> IGate:
        """
        Implements the identity gate
        """
    @typing.overload
    def i(self, qr: QuantumRegister, label: str = '') -> IGate:
        """
        Implements the identity gate
        """
    @typing.overload
    def i(self, ar: AncillaRegister, label: str = '') -> IGate:
        """
        Implements the identity gate
        """
    @typing.overload
    def id(self, qubit: typing.SupportsIndex, label: str = '') -> IGate:
        """
        Implements the identity gate
        """
    @typing.overload
    def id(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> IGate:
        """
        Implements the identity gate
        """
    @typing.overload
    def id(self, qr: QuantumRegister, label: str = '') -> IGate:
        """
        Implements the identity gate
        """
    @typing.overload
    def id(self, ar: AncillaRegister, label: str = '') -> IGate:
        """
        Implements the identity gate
        """
    def inverse(self, annotated: bool = False) -> QuantumCircuit:
        """
        Inverts a quantum circuit
        """
    def iswap(self, qubit1: typing.SupportsIndex, qubit2: typing.SupportsIndex, label: str = '') -> ISWAPGate:
        """
        Implements the iswap gate
        """
    def mcp(self, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, control_qubits: _SequenceLike[typing.SupportsIndex], target_qubit: typing.SupportsIndex, label: str = '') -> MCPGate:
        """
        Implements the multicontrol phase gate
        """
    def mcrx(self, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, control_qubits: _SequenceLike[typing.SupportsIndex], target_qubit: typing.SupportsIndex, use_basis_gates: bool = False, label: str = '') -> MCRXGate:
        """
        Implements the multicontrol X rotation
        """
    def mcry(self, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, control_qubits: _SequenceLike[typing.SupportsIndex], target_qubit: typing.SupportsIndex, use_basis_gates: bool = False, label: str = '') -> MCRYGate:
        """
        Implements the multicontrol Y rotation
        """
    def mcrz(self, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, control_qubits: _SequenceLike[typing.SupportsIndex], target_qubit: typing.SupportsIndex, use_basis_gates: bool = False, label: str = '') -> MCRZGate:
        """
        Implements the multicontrol Z rotation
        """
    def mct(self, control_qubits: _SequenceLike[typing.SupportsIndex], target_qubit: typing.SupportsIndex, ancilla_qubits: _SequenceLike[typing.SupportsIndex] = [], mode: str = 'noancilla', label: str = '') -> MCXGate:
        """
        Implements the multicontrol X gate
        """
    def mcx(self, control_qubits: _SequenceLike[typing.SupportsIndex], target_qubit: typing.SupportsIndex, ancilla_qubits: _SequenceLike[typing.SupportsIndex] = [], mode: str = 'noancilla', label: str = '') -> MCXGate:
        """
        Implements the multicontrol X gate
        """
    @typing.overload
    def measure(self, qubit: typing.SupportsIndex, classical_bit: typing.SupportsIndex, label: str = '') -> MeasGate:
        """
        Perform Pauli-Z measurement on qubit and project it to the given classical register.
        """
    @typing.overload
    def measure(self, qubit: typing.SupportsIndex, label: str = '') -> MeasGate:
        """
        Perform Pauli-Z measurement on qubit and project it to the corresponding classical register
        """
    @typing.overload
    def measure(self, qr: QuantumRegister, label: str = '') -> MeasGate:
        """
        Perform Pauli-Z measurement on qubit and project it to the corresponding classical register
        """
    @typing.overload
    def measure(self, qr: QuantumRegister, cr: ClassicalRegister, label: str = '') -> MeasGate:
        """
        Perform Pauli-Z measurement on qubit and project it to the corresponding classical register
        """
    @typing.overload
    def measure(self, ar: AncillaRegister, label: str = '') -> MeasGate:
        """
        Perform Pauli-Z measurement on qubit and project it to the corresponding classical register
        """
    @typing.overload
    def measure(self, ar: AncillaRegister, cr: ClassicalRegister, label: str = '') -> MeasGate:
        """
        Perform Pauli-Z measurement on qubit and project it to the corresponding classical register
        """
    @typing.overload
    def measure(self, qubit_list: _SequenceLike[typing.SupportsIndex], label: str = '') -> MeasGate:
        """
        Perform Pauli-Z measurement on qubit and project it to the corresponding classical register
        """
    @typing.overload
    def measure(self, qubit_list: _SequenceLike[typing.SupportsIndex], cbit_list: _SequenceLike[typing.SupportsIndex], label: str = '') -> MeasGate:
        """
        Perform Pauli-Z measurement on qubit and project it to the corresponding classical register
        """
    def measure_active(self, label: str = '') -> MeasGate:
        """
        Measures all active qubits
        """
    def measure_all(self, label: str = '') -> MeasGate:
        """
        Measures all qubits
        """
    def ms(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit_list: _SequenceLike[typing.SupportsIndex], label: str = '') -> GMSGate:
        """
        Implements the MS or the Global Mølmer–Sørensen gate
        """
    def num_connected_components(self, unitary_only: bool = False) -> int:
        """
        Returns the total number of non-entangled subcircuits can the circuit be factored to
        """
    def num_nonlocal_gates(self) -> int:
        """
        Returns the number of non-local gates (i.e. involving 2+ qubits) including conditional local gates.
        """
    def num_tensor_factors(self) -> int:
        """
        Returns the number of tensor factors in the unitary (quantum) part of the circuit.
        """
    def num_unitary_factors(self) -> int:
        """
        Returns the number of tensor factors in the unitary (quantum) part of the circuit.
        """
    @typing.overload
    def p(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit: typing.SupportsIndex, label: str = '') -> PhaseGate:
        """
        Implements the phase gate
        """
    @typing.overload
    def p(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> PhaseGate:
        """
        Implements the phase gate
        """
    @typing.overload
    def p(self, theta: typing.SupportsFloat | typing.SupportsIndex, qr: QuantumRegister, label: str = '') -> PhaseGate:
        """
        Implements the phase gate
        """
    @typing.overload
    def p(self, theta: typing.SupportsFloat | typing.SupportsIndex, ar: AncillaRegister, label: str = '') -> PhaseGate:
        """
        Implements the phase gate
        """
    def pauli(self, qubit_list: _SequenceLike[typing.SupportsIndex], pauli_operator: str, label: str = '') -> PAULIGate:
        """
        Performs Pauli operations (I-X-Y-Z) on a list of qubits
        """
    def qasm(self, formatted: bool = False, filename: str | bytes | os.PathLike[str] | os.PathLike[bytes] = '', encoding: str = '') -> str:
        """
        Obtains a QASM 2.0 equivalent code for the quantum circuit
        """
    def qubit_duration(self, arg0: typing.SupportsIndex) -> float:
        """
        Returns the duration between the first start and last stop time of non-delay instructions for the given qubit in milliseconds
        """
    def qubit_end_time(self) -> int:
        """
        Returns the stop time of the last non-delay instruction of the given qubit in milliseconds
        """
    def qubit_start_time(self, arg0: typing.SupportsIndex) -> float:
        """
        Returns the start time of the first non-delay instruction of the given qubit in milliseconds
        """
    @typing.overload
    def r(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, qubit: typing.SupportsIndex, label: str = '') -> RGate:
        """
        Implements the rotation gate r
        """
    @typing.overload
    def r(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> RGate:
        """
        Implements the rotation gate r
        """
    @typing.overload
    def r(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, qr: QuantumRegister, label: str = '') -> RGate:
        """
        Implements the rotation gate r
        """
    @typing.overload
    def r(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, ar: AncillaRegister, label: str = '') -> RGate:
        """
        Implements the rotation gate r
        """
    def rc3x(self, control_qubit1: typing.SupportsIndex, control_qubit2: typing.SupportsIndex, control_qubit3: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> RCCCXGate:
        """
        Implements the triple controlled X rotation gate
        """
    def rcccx(self, control_qubit1: typing.SupportsIndex, control_qubit2: typing.SupportsIndex, control_qubit3: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> RCCCXGate:
        """
        Implements the triple controlled X rotation gate
        """
    def rccx(self, control_qubit1: typing.SupportsIndex, control_qubit2: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> RCCXGate:
        """
        Implements the controlled-swap gate
        """
    def remove_final_measurements(self, inplace: bool = True) -> QuantumCircuit:
        """
        Removes measurements and barriers on all qubits, if there are no gate instructions following them
        """
    def repeat(self, arg0: typing.SupportsIndex) -> QuantumCircuit:
        """
        Returns a new quantum circuit with reps repetitions of this circuit
        """
    @typing.overload
    def reset(self, qubit: typing.SupportsIndex, label: str = '') -> ResetGate:
        """
        Resets a qubit or a list of qubits to state |0>?
        """
    @typing.overload
    def reset(self, qubit_list: _SequenceLike[typing.SupportsIndex], label: str = '') -> ResetGate:
        """
        Resets a qubit or a list of qubits to state |0>?
        """
    @typing.overload
    def reset(self, qr: QuantumRegister, label: str = '') -> ResetGate:
        """
        Resets a qubit or a list of qubits to state |0>?
        """
    @typing.overload
    def reset(self, ar: AncillaRegister, label: str = '') -> ResetGate:
        """
        Resets a qubit or a list of qubits to state |0>?
        """
    def reverse_bits(self) -> QuantumCircuit:
        """
        Returns a quantum circuit with with reversed bit order
        """
    def reverse_ops(self) -> QuantumCircuit:
        """
        Returns a quantum circuit with a reversed order of the instructions
        """
    @typing.overload
    def rv(self, vx: typing.SupportsFloat | typing.SupportsIndex, vy: typing.SupportsFloat | typing.SupportsIndex, vz: typing.SupportsFloat | typing.SupportsIndex, qubit: typing.SupportsIndex, label: str = '') -> RvGate:
        """
        Implements the rv gate
        """
    @typing.overload
    def rv(self, vx: typing.SupportsFloat | typing.SupportsIndex, vy: typing.SupportsFloat | typing.SupportsIndex, vz: typing.SupportsFloat | typing.SupportsIndex, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> RvGate:
        """
        Implements the rv gate
        """
    @typing.overload
    def rv(self, vx: typing.SupportsFloat | typing.SupportsIndex, vy: typing.SupportsFloat | typing.SupportsIndex, vz: typing.SupportsFloat | typing.SupportsIndex, qr: QuantumRegister, label: str = '') -> RvGate:
        """
        Implements the rv gate
        """
    @typing.overload
    def rv(self, vx: typing.SupportsFloat | typing.SupportsIndex, vy: typing.SupportsFloat | typing.SupportsIndex, vz: typing.SupportsFloat | typing.SupportsIndex, ar: AncillaRegister, label: str = '') -> RvGate:
        """
        Implements the rv gate
        """
    @typing.overload
    def rx(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit: typing.SupportsIndex, label: str = '') -> RXGate:
        """
        Implements the rx gate
        """
    @typing.overload
    def rx(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> RXGate:
        """
        Implements the rx gate
        """
    @typing.overload
    def rx(self, theta: typing.SupportsFloat | typing.SupportsIndex, qr: QuantumRegister, label: str = '') -> RXGate:
        """
        Implements the rx gate
        """
    @typing.overload
    def rx(self, theta: typing.SupportsFloat | typing.SupportsIndex, ar: AncillaRegister, label: str = '') -> RXGate:
        """
        Implements the rx gate
        """
    def rxx(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit1: typing.SupportsIndex, qubit2: typing.SupportsIndex, label: str = '') -> RXXGate:
        """
        Implements the rxx gate
        """
    @typing.overload
    def ry(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit: typing.SupportsIndex, label: str = '') -> RYGate:
        """
        Implements the ry gate
        """
    @typing.overload
    def ry(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> RYGate:
        """
        Implements the ry gate
        """
    @typing.overload
    def ry(self, theta: typing.SupportsFloat | typing.SupportsIndex, qr: QuantumRegister, label: str = '') -> RYGate:
        """
        Implements the ry gate
        """
    @typing.overload
    def ry(self, theta: typing.SupportsFloat | typing.SupportsIndex, ar: AncillaRegister, label: str = '') -> RYGate:
        """
        Implements the ry gate
        """
    def ryy(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit1: typing.SupportsIndex, qubit2: typing.SupportsIndex, label: str = '') -> RYYGate:
        """
        Implements the ryy gate
        """
    @typing.overload
    def rz(self, phi: typing.SupportsFloat | typing.SupportsIndex, qubit: typing.SupportsIndex, label: str = '') -> RZGate:
        """
        Implements the rz gate
        """
    @typing.overload
    def rz(self, phi: typing.SupportsFloat | typing.SupportsIndex, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> RZGate:
        """
        Implements the rz gate
        """
    @typing.overload
    def rz(self, phi: typing.SupportsFloat | typing.SupportsIndex, qr: QuantumRegister, label: str = '') -> RZGate:
        """
        Implements the rz gate
        """
    @typing.overload
    def rz(self, phi: typing.SupportsFloat | typing.SupportsIndex, ar: AncillaRegister, label: str = '') -> RZGate:
        """
        Implements the rz gate
        """
    def rzx(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit1: typing.SupportsIndex, qubit2: typing.SupportsIndex, label: str = '') -> RZXGate:
        """
        Implements the rzx gate
        """
    def rzz(self, theta: typing.SupportsFloat | typing.SupportsIndex, qubit1: typing.SupportsIndex, qubit2: typing.SupportsIndex, label: str = '') -> RZZGate:
        """
        Implements the rzz gate
        """
    @typing.overload
    def s(self, qubit: typing.SupportsIndex, label: str = '') -> SGate:
        """
        Implements the s gate
        """
    @typing.overload
    def s(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> SGate:
        """
        Implements the s gate
        """
    @typing.overload
    def s(self, qr: QuantumRegister, label: str = '') -> SGate:
        """
        Implements the s gate
        """
    @typing.overload
    def s(self, ar: AncillaRegister, label: str = '') -> SGate:
        """
        Implements the s gate
        """
    @typing.overload
    def sdg(self, qubit: typing.SupportsIndex, label: str = '') -> SdgGate:
        """
        Implements the sdg gate
        """
    @typing.overload
    def sdg(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> SdgGate:
        """
        Implements the sdg gate
        """
    @typing.overload
    def sdg(self, qr: QuantumRegister, label: str = '') -> SdgGate:
        """
        Implements the sdg gate
        """
    @typing.overload
    def sdg(self, ar: AncillaRegister, label: str = '') -> SdgGate:
        """
        Implements the sdg gate
        """
    def size(self) -> int:
        """
        Returns to the total number of gate operations in the circuit, excepting for barrier gates
        """
    def swap(self, qubit1: typing.SupportsIndex, qubit2: typing.SupportsIndex, label: str = '') -> SWAPGate:
        """
        Implements the swap gate
        """
    @typing.overload
    def sx(self, qubit: typing.SupportsIndex, label: str = '') -> SXGate:
        """
        Implements the sx gate
        """
    @typing.overload
    def sx(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> SXGate:
        """
        Implements the sx gate
        """
    @typing.overload
    def sx(self, qr: QuantumRegister, label: str = '') -> SXGate:
        """
        Implements the sx gate
        """
    @typing.overload
    def sx(self, ar: AncillaRegister, label: str = '') -> SXGate:
        """
        Implements the sx gate
        """
    @typing.overload
    def sxdg(self, qubit: typing.SupportsIndex, label: str = '') -> SXdgGate:
        """
        Implements the sxdg gate
        """
    @typing.overload
    def sxdg(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> SXdgGate:
        """
        Implements the sxdg gate
        """
    @typing.overload
    def sxdg(self, qr: QuantumRegister, label: str = '') -> SXdgGate:
        """
        Implements the sxdg gate
        """
    @typing.overload
    def sxdg(self, ar: AncillaRegister, label: str = '') -> SXdgGate:
        """
        Implements the sxdg gate
        """
    @typing.overload
    def t(self, qubit: typing.SupportsIndex, label: str = '') -> TGate:
        """
        Implements the t gate
        """
    @typing.overload
    def t(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> TGate:
        """
        Implements the t gate
        """
    @typing.overload
    def t(self, qr: QuantumRegister, label: str = '') -> TGate:
        """
        Implements the t gate
        """
    @typing.overload
    def t(self, ar: AncillaRegister, label: str = '') -> TGate:
        """
        Implements the t gate
        """
    @typing.overload
    def tdg(self, qubit: typing.SupportsIndex, label: str = '') -> TdgGate:
        """
        Implements the tdg gate
        """
    @typing.overload
    def tdg(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> TdgGate:
        """
        Implements the tdg gate
        """
    @typing.overload
    def tdg(self, qr: QuantumRegister, label: str = '') -> TdgGate:
        """
        Implements the tdg gate
        """
    @typing.overload
    def tdg(self, ar: AncillaRegister, label: str = '') -> TdgGate:
        """
        Implements the tdg gate
        """
    def to_gate(self, param_vector: _SequenceLike[typing.SupportsFloat | typing.SupportsIndex] = [], label: str = '') -> Gate:
        """
        Return the quantum circuit as a gate, if possible
        """
    def toffoli(self, control_qubit1: typing.SupportsIndex, control_qubit2: typing.SupportsIndex, target_qubit: typing.SupportsIndex, label: str = '') -> CCXGate:
        """
        Implements the controlled-controlled-x gate
        """
    @typing.overload
    def u(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qubit: typing.SupportsIndex, label: str = '') -> UGate:
        """
        Implements the u gate
        """
    @typing.overload
    def u(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> UGate:
        """
        Implements the u gate
        """
    @typing.overload
    def u(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qr: QuantumRegister, label: str = '') -> UGate:
        """
        Implements the u gate
        """
    @typing.overload
    def u(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, ar: AncillaRegister, label: str = '') -> UGate:
        """
        Implements the u gate
        """
    @typing.overload
    def u0(self, gamma: typing.SupportsFloat | typing.SupportsIndex, qubit: typing.SupportsIndex, label: str = '') -> U0Gate:
        """
        Implements the U0 gate, which is the same as the identity gate
        """
    @typing.overload
    def u0(self, gamma: typing.SupportsFloat | typing.SupportsIndex, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> U0Gate:
        """
        Implements the U0 gate, which is the same as the identity gate
        """
    @typing.overload
    def u0(self, gamma: typing.SupportsFloat | typing.SupportsIndex, qr: QuantumRegister, label: str = '') -> U0Gate:
        """
        Implements the U0 gate, which is the same as the identity gate
        """
    @typing.overload
    def u0(self, gamma: typing.SupportsFloat | typing.SupportsIndex, ar: AncillaRegister, label: str = '') -> U0Gate:
        """
        Implements the U0 gate, which is the same as the identity gate
        """
    @typing.overload
    def u1(self, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qubit: typing.SupportsIndex, label: str = '') -> U1Gate:
        """
        Implements the u1 gate
        """
    @typing.overload
    def u1(self, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> U1Gate:
        """
        Implements the u1 gate
        """
    @typing.overload
    def u1(self, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qr: QuantumRegister, label: str = '') -> U1Gate:
        """
        Implements the u1 gate
        """
    @typing.overload
    def u1(self, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, ar: AncillaRegister, label: str = '') -> U1Gate:
        """
        Implements the u1 gate
        """
    @typing.overload
    def u2(self, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qubit: typing.SupportsIndex, label: str = '') -> U2Gate:
        """
        Implements the u2 gate
        """
    @typing.overload
    def u2(self, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> U2Gate:
        """
        Implements the u2 gate
        """
    @typing.overload
    def u2(self, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qr: QuantumRegister, label: str = '') -> U2Gate:
        """
        Implements the u2 gate
        """
    @typing.overload
    def u2(self, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, ar: AncillaRegister, label: str = '') -> U2Gate:
        """
        Implements the u2 gate
        """
    @typing.overload
    def u3(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qubit: typing.SupportsIndex, label: str = '') -> U3Gate:
        """
        Implements the u3 gate
        """
    @typing.overload
    def u3(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> U3Gate:
        """
        Implements the u3 gate
        """
    @typing.overload
    def u3(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, qr: QuantumRegister, label: str = '') -> U3Gate:
        """
        Implements the u3 gate
        """
    @typing.overload
    def u3(self, theta: typing.SupportsFloat | typing.SupportsIndex, phi: typing.SupportsFloat | typing.SupportsIndex, lambda_: typing.SupportsFloat | typing.SupportsIndex, /, ar: AncillaRegister, label: str = '') -> U3Gate:
        """
        Implements the u3 gate
        """
    def width(self) -> int:
        """
        Obtains the width of the circuit
        """
    @typing.overload
    def x(self, qubit: typing.SupportsIndex, label: str = '') -> XGate:
        """
        Implements the x gate
        """
    @typing.overload
    def x(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> XGate:
        """
        Implements the x gate
        """
    @typing.overload
    def x(self, qr: QuantumRegister, label: str = '') -> XGate:
        """
        Implements the x gate
        """
    @typing.overload
    def x(self, ar: AncillaRegister, label: str = '') -> XGate:
        """
        Implements the x gate
        """
    @typing.overload
    def y(self, qubit: typing.SupportsIndex, label: str = '') -> YGate:
        """
        Implements the y gate
        """
    @typing.overload
    def y(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> YGate:
        """
        Implements the y gate
        """
    @typing.overload
    def y(self, qr: QuantumRegister, label: str = '') -> YGate:
        """
        Implements the y gate
        """
    @typing.overload
    def y(self, ar: AncillaRegister, label: str = '') -> YGate:
        """
        Implements the y gate
        """
    @typing.overload
    def z(self, qubit: typing.SupportsIndex, label: str = '') -> ZGate:
        """
        Implements the z gate
        """
    @typing.overload
    def z(self, qubit_vector: _SequenceLike[typing.SupportsIndex], label: str = '') -> ZGate:
        """
        Implements the z gate
        """
    @typing.overload
    def z(self, qr: QuantumRegister, label: str = '') -> ZGate:
        """
        Implements the z gate
        """
    @typing.overload
    def z(self, ar: AncillaRegister, label: str = '') -> ZGate:
        """
        Implements the z gate
        """
    @property
    def ancillas(self) -> list[int]:
        ...
    @property
    def calibrations(self) -> dict:
        ...
    @property
    def clbits(self) -> list[int]:
        ...
    @property
    def global_phase(self) -> float:
        ...
    @property
    def header(self) -> str:
        ...
    @property
    def instances(self) -> int:
        ...
    @property
    def layout(self) -> None:
        ...
    @property
    def num_ancillas(self) -> int:
        ...
    @property
    def num_clbits(self) -> int:
        ...
    @property
    def num_parameters(self) -> int:
        ...
    @property
    def num_qubits(self) -> int:
        ...
    @property
    def op_start_times(self) -> str:
        ...
    @property
    def prefix(self) -> str:
        ...
    @property
    def qubits(self) -> list[int]:
        ...
def OptimizeQuantumCircuit(QuantumCircuit: QuantumCircuit) -> bool:
    """
    Optimizes the quantum circuit
    """
def job_monitor(job: JobV1, interval: typing.SupportsIndex = 0, quiet: bool = False) -> None:
    """
    Installs a monitor for the submitted job
    """
CANCELLED: JobStatus
DONE: JobStatus
ERROR: JobStatus
INITIALIZING: JobStatus
QUEUED: JobStatus
RUNNING: JobStatus
VALIDATING: JobStatus
__author__: str = 'VelorinLib developers'
__credits__: str = 'VelorinLib: a matrix-product-state quantum circuit simulator, by the VelorinLib developers'
__version__: str = '0.3.1'
