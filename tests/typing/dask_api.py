"""A program over velorin_dask that the type checker must accept (make test-stubs)."""
import math
from typing import Dict, List, Optional, Union

import distributed

import VelorinLib as vl
import velorin_dask


def main(client: Optional[distributed.Client]) -> None:
    bell = vl.QuantumCircuit(2)
    bell.h(0)
    bell.cx(0, 1)
    bell.measure_all()
    results: List[vl.Result] = velorin_dask.run(
        (bell.copy() for _ in range(4)), shots=100, performance="HighestAccuracy", client=client,
        progress=False, timeout=60.0)
    counts: Dict[str, int] = velorin_dask.sample(
        bell, shots=10 * velorin_dask.CHUNK_SHOTS, client=client, progress=None, seed=10**5000,
        timeout=math.inf)
    first: Dict[str, int] = results[0].get_counts()
    print(first, sum(counts.values()))
    sweep = [vl.QuantumCircuit(2) for _ in range(3)]
    energies: List[Union[float, complex]] = velorin_dask.expectation_values(
        sweep, [("ZZ", [0, 1], 1.0), ("X", (0,), 0.7)], performance="Liberal", client=client, progress=False,
        timeout=None)
    correlations = velorin_dask.expectation_values(iter(sweep), [("ZZ", 0.5j)])
    parity = velorin_dask.expectation_values(sweep, "ZZ")
    print(energies, correlations[0], parity)
    try:
        velorin_dask.sample(bell, shots=5, timeout=1)
    except velorin_dask.WorkLostError as error:
        reason: str = error.reason
        print(reason)


if __name__ == "__main__":
    main(None)
