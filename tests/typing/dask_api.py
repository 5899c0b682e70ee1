"""A program over velorin_dask that the type checker must accept (make test-stubs)."""
import math
from typing import Dict, List, Optional

import distributed

import VelorinLib as vl
import velorin_dask


def ghz(n: int) -> vl.QuantumCircuit:
    qc = vl.QuantumCircuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    qc.measure_all()
    return qc


def main(client: Optional[distributed.Client]) -> None:
    results: List[vl.Result] = velorin_dask.run(
        (ghz(n) for n in range(2, 6)), shots=100, performance="HighestAccuracy", client=client,
        progress=False, timeout=60.0)
    counts: Dict[str, int] = velorin_dask.sample(
        ghz(20), shots=10 * velorin_dask.CHUNK_SHOTS, client=client, progress=None, seed=10**5000,
        timeout=math.inf)
    first: Dict[str, int] = results[0].get_counts()
    print(first, sum(counts.values()))
    try:
        velorin_dask.sample(ghz(3), shots=5, timeout=1)
    except velorin_dask.WorkLostError as error:
        reason: str = error.reason
        print(reason)


if __name__ == "__main__":
    main(None)
