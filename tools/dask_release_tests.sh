#!/usr/bin/env bash
# Runs velorin_dask's Dask test files against one release of dask and
# distributed (the same version of each), in a virtual environment of its own
# under build/, with the module that `make install` built and the package
# from this source tree. Extra arguments go to pytest.
set -euo pipefail
version="$1"
python="$2"
shift 2
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="$root/build/dask-$version"
if [ ! -f "$venv/.ready" ]; then
  rm -rf "$venv"
  "$python" -m venv "$venv"
  # OpenBLAS as the module was built with it.
  openblas="$("$python" -m pip show scipy-openblas32 | sed -n 's/^Version: //p')"
  "$venv/bin/python" -m pip install -q "dask==$version" "distributed==$version" tqdm pytest pytest-xdist numpy \
    "scipy-openblas32==$openblas"
  touch "$venv/.ready"
fi
# The module and the package, found through a path file; nothing is built here.
mkdir -p "$venv/velorin"
ln -sf "$("$python" -c 'import VelorinLib; print(VelorinLib.__file__)')" "$venv/velorin/"
ln -sfn "$root/python/velorin_dask" "$venv/velorin/velorin_dask"
"$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])' | \
  xargs -I{} sh -c 'echo "$0" > "{}/velorin.pth"' "$venv/velorin"
"$venv/bin/python" -c 'import dask, distributed; print("dask", dask.__version__, "distributed", distributed.__version__)'
cd "$root/tests"
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" test_dask.py test_dask_work.py
