"""Where the installed module finds its OpenBLAS: through the Python package
scipy_openblas32, wherever the interpreter finds it, in every way pip lays
packages out; or an ImportError naming the package to install. Never a
library from a folder the package did not report."""
import fcntl
import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import VelorinLib

ROOT = Path(__file__).resolve().parent.parent
# The oldest package the module works with, as the package metadata requires it.
MINIMUM = re.search(r'"scipy-openblas32>=([\d.]+)"', (ROOT / "pyproject.toml").read_text())[1]
PACKAGE_HINT = f'install it: pip install "scipy-openblas32>={MINIMUM}"'
REINSTALL_HINT = (f"; it needs scipy-openblas32 {MINIMUM} or newer, whole: "
                  f'pip install --force-reinstall "scipy-openblas32>={MINIMUM}"')

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("VELORIN_EXPECT_BUILD")),
    reason="installs the wheel of the normal build; the sanitized build is not a wheel")

# What the child prints: where the library came from, or the import's error.
PROBE = textwrap.dedent("""
    try:
        import VelorinLib
    except ImportError as e:
        print("ImportError:", e)
        raise SystemExit(0)
    maps = [l.split()[-1] for l in open("/proc/self/maps") if "libscipy_openblas.so" in l]
    print("module:", VelorinLib.__file__)
    print("library:", sorted(set(maps)))
    qc = VelorinLib.QuantumCircuit(2)
    qc.h(0)
    qc.cx(0, 1)
    print("state:", VelorinLib.BackendV2().run(qc, shots=1, mode="sync").result().get_statevector())
""")


def test_the_librarys_pool_starts_with_one_thread(tmp_path):
    # Importing the package loads its library; a pool of every core would
    # then wait on all of them between the engine's small calls.
    for first in ("", "import scipy_openblas32\n"):
        script = first + textwrap.dedent("""
            import ctypes, os
            import VelorinLib
            import scipy_openblas32 as s
            lib = ctypes.CDLL(os.path.join(s.get_lib_dir(), s.get_library(fullname=True)))
            print(lib.scipy_openblas_get_num_threads(), os.environ.get("OPENBLAS_NUM_THREADS"))
        """)
        assert run([sys.executable, "-c", script]).stdout.split() == ["1", "None"]


def clean_env(env=None):
    full = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONUSERBASE", "LD_LIBRARY_PATH", "PYTHONNOUSERSITE",
                 "OPENBLAS_NUM_THREADS", "OMP_THREAD_LIMIT"):
        full.pop(name, None)
    full.update(env or {})
    return full


def run(command, env=None, check=True):
    done = subprocess.run(command, env=clean_env(env), capture_output=True, text=True, timeout=600)
    if check and done.returncode != 0:
        raise AssertionError(f"{command} failed:\n{done.stdout}\n{done.stderr}")
    return done


# Runs its arguments as a command in a process group of its own, and ends the
# group when told to (SIGTERM) or when the process that started it dies: a
# build's cmake and ninja go with it, and ninja stops the compilers it started.
GROUP_LEADER = textwrap.dedent("""
    import ctypes, os, signal, subprocess, sys

    def stop(*_):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        os.killpg(0, signal.SIGTERM)
        os._exit(1)

    signal.signal(signal.SIGTERM, stop)
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    if os.getppid() != int(sys.argv[1]):
        stop()
    sys.exit(subprocess.call(sys.argv[2:]))
""")


def run_as_group(command, timeout):
    """`command` run to its end, or stopped whole when the test stops first."""
    process = subprocess.Popen([sys.executable, "-c", GROUP_LEADER, str(os.getpid()), *command],
                               env=clean_env(), start_new_session=True, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:  # a timeout, or the test run interrupted
            process.terminate()
            process.communicate()
    if process.returncode != 0:
        raise AssertionError(f"{command} failed:\n{stdout}\n{stderr}")


def module_build_options():
    """The folder and options of `make install`'s build of the module."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("MAKE") and name != "MFLAGS"}
    done = subprocess.run(["make", "-s", "--no-print-directory", "-C", str(ROOT),
                           "module-build-options"], env=env, capture_output=True, text=True,
                          timeout=60, check=True)
    return done.stdout.split()


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    """The wheel of this build, made in the folder `make install` builds in and
    with its options, so that nothing compiles again, and the scipy-openblas32
    wheel of the installed version."""
    out = tmp_path_factory.mktemp("wheels")
    # One build in the folder at a time, whichever test process comes first.
    lock_file = ROOT / "build" / "make" / "module.lock"
    lock_file.parent.mkdir(parents=True, exist_ok=True)
    with open(lock_file, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run_as_group([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
                      "-q", *module_build_options(), "-w", str(out), str(ROOT)], timeout=1800)
    import scipy_openblas32
    from importlib.metadata import version
    run([sys.executable, "-m", "pip", "download", "--no-deps", "-q", "-d", str(out),
         f"scipy-openblas32=={version('scipy-openblas32')}"])
    velorin = glob.glob(str(out / "velorinlib-*.whl"))
    blas = glob.glob(str(out / "scipy_openblas32-*.whl"))
    assert len(velorin) == 1 and len(blas) == 1, os.listdir(out)
    return {"velorin": velorin[0], "blas": blas[0]}


def base_python():
    # The interpreter the module was built for, outside any virtual environment.
    return getattr(sys, "_base_executable", sys.executable)


def make_venv(path, system_site_packages=False):
    command = [base_python(), "-m", "venv", "--without-pip", str(path)]
    if system_site_packages:
        command.insert(3, "--system-site-packages")
    run(command)
    return path / "bin" / "python"


def pip_install(python, *arguments, env=None):
    run([sys.executable, "-m", "pip", "--python", str(python), "install", "--no-deps",
         "--no-index", "-q", *arguments], env=env)


def site_packages(python, env=None):
    return run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
               env=env).stdout.strip()


def probe(python, env=None):
    return run([str(python), "-c", PROBE], env=env).stdout


def expect_library_from(output, folder):
    assert "library:" in output, output
    assert f"['{folder}/scipy_openblas32/lib/libscipy_openblas.so']" in output, output
    assert "state: [(0.7071067811865476+0j), 0j, 0j, (0.7071067811865476+0j)]" in output, output


def test_plain_venv_loads_the_package_beside_it(tmp_path, wheels):
    python = make_venv(tmp_path / "venv")
    pip_install(python, wheels["blas"], wheels["velorin"])
    expect_library_from(probe(python), site_packages(python))


def test_target_folder_on_pythonpath_uses_the_environments_package(tmp_path, wheels):
    python = make_venv(tmp_path / "venv")
    pip_install(python, wheels["blas"])
    target = tmp_path / "target"
    pip_install(python, "--target", str(target), wheels["velorin"])
    output = probe(python, env={"PYTHONPATH": str(target)})
    assert f"module: {target}/VelorinLib" in output, output
    expect_library_from(output, site_packages(python))


def test_user_install_uses_the_package_of_the_interpreters_environment(tmp_path, wheels):
    # The module in a scratch user site, the library in the environment's own
    # site-packages: a venv that sees user sites does that.
    python = make_venv(tmp_path / "venv", system_site_packages=True)
    pip_install(python, wheels["blas"])
    env = {"PYTHONUSERBASE": str(tmp_path / "user")}
    pip_install(python, "--user", wheels["velorin"], env=env)
    output = probe(python, env=env)
    assert f"module: {tmp_path / 'user'}" in output, output
    expect_library_from(output, site_packages(python))


def test_system_site_packages_venv_uses_the_package_outside_it(tmp_path, wheels):
    # The module in the venv, the library only where the base interpreter
    # looks (its user site).
    python = make_venv(tmp_path / "venv", system_site_packages=True)
    env = {"PYTHONUSERBASE": str(tmp_path / "user")}
    pip_install(python, "--user", wheels["blas"], env=env)
    pip_install(python, wheels["velorin"])
    user_site = run([str(python), "-c", "import site; print(site.getusersitepackages())"],
                    env=env).stdout.strip()
    output = probe(python, env=env)
    assert f"module: {site_packages(python)}/VelorinLib" in output, output
    expect_library_from(output, user_site)


def compile_library(path, marker):
    """A shared library whose constructor leaves `marker` behind: proof that
    someone opened it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    source = path.with_suffix(".c")
    source.write_text(textwrap.dedent(f"""
        #include <stdio.h>
        __attribute__((constructor)) static void planted(void) {{
          FILE* f = fopen("{marker}", "w");
          if (f) fclose(f);
        }}
        int scipy_unrelated(void) {{ return 0; }}
    """))
    run(["cc", "-shared", "-fPIC", "-o", str(path), str(source)])


def test_without_the_package_the_import_refuses_and_opens_nothing_planted(tmp_path, wheels):
    python = make_venv(tmp_path / "venv")
    pip_install(python, wheels["velorin"])
    site = Path(site_packages(python))
    marker = tmp_path / "opened"
    # Where a loader that guessed would look: beside the module, a folder
    # named like an isolated build's, the loader's path and the working folder.
    planted = [site / "scipy_openblas32" / "lib" / "libscipy_openblas.so",
               tmp_path / "pip-build-env-x" / "overlay" / "scipy_openblas32" / "lib" /
               "libscipy_openblas.so",
               tmp_path / "ld" / "libscipy_openblas.so",
               tmp_path / "cwd" / "libscipy_openblas.so"]
    for path in planted:
        compile_library(path, marker)
    done = run([str(python), "-c", PROBE], env={"LD_LIBRARY_PATH": str(tmp_path / "ld")})
    assert "ImportError:" in done.stdout and PACKAGE_HINT in done.stdout, done.stdout
    assert not marker.exists()
    done = subprocess.run([str(python), "-c", PROBE], cwd=tmp_path / "cwd", capture_output=True,
                          text=True, timeout=120)
    assert "ImportError:" in done.stdout and PACKAGE_HINT in done.stdout, done.stdout
    assert not marker.exists()


def test_a_library_that_lacks_a_symbol_is_refused(tmp_path, wheels):
    python = make_venv(tmp_path / "venv")
    pip_install(python, wheels["velorin"])
    site = Path(site_packages(python))
    package = site / "scipy_openblas32"
    compile_library(package / "lib" / "libscipy_openblas.so", tmp_path / "opened")
    (package / "__init__.py").write_text(textwrap.dedent("""
        import os
        def get_lib_dir():
            return os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")
        def get_library(fullname=False):
            return "libscipy_openblas.so" if fullname else "scipy_openblas"
    """))
    output = probe(python)
    assert "ImportError:" in output and REINSTALL_HINT in output, output
    assert "lacks the symbol scipy_LAPACKE_zgesdd_work" in output, output


# A broken or outdated package, found before the installed one: the import
# fails with one line that says what is wrong, which version is needed and how
# to reinstall it.
def without_its_library(package):
    import scipy_openblas32
    shutil.copy(scipy_openblas32.__file__, package / "__init__.py")
    return "IndexError: list index out of range"


def fake_package(version_line, get_library):
    def make(package):
        (package / "__init__.py").write_text(version_line + textwrap.dedent(f"""
            import os
            def get_lib_dir():
                return os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")
            {get_library}
                return "libscipy_openblas.so"
        """))
        (package / "lib" / "libscipy_openblas.so").write_text("not a library")
        return None
    return make


BROKEN_PACKAGES = {
    "its library file gone": without_its_library,
    "older than needed": fake_package('__version__ = "0.3.27.44.3"',
                                      "def get_library(fullname=False):"),
    "too old to name its library file": fake_package("", "def get_library():"),
    "its library no library": fake_package('__version__ = "0.3.99"',
                                           "def get_library(fullname=False):"),
}
BROKEN_REASONS = {
    "its library file gone": "(IndexError: list index out of range)",
    "older than needed": f"(it is older than {MINIMUM})",
    "too old to name its library file": "(TypeError: get_library() got an unexpected keyword "
                                        "argument 'fullname')",
    "its library no library": "/lib/libscipy_openblas.so: ",
}


def import_error(env=None, code="import VelorinLib"):
    """The import's error message, from a child."""
    done = subprocess.run(
        [sys.executable, "-c", f"""if True:
            try:
                {code}
            except ImportError as error:
                print(repr(str(error)))
            else:
                print("imported")
        """], env=dict(os.environ, **(env or {})), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return eval(done.stdout)


@pytest.mark.parametrize("kind", BROKEN_PACKAGES)
def test_a_broken_package_is_named_with_the_version_it_needs(tmp_path, kind):
    package = tmp_path / "scipy_openblas32"
    (package / "lib").mkdir(parents=True)
    BROKEN_PACKAGES[kind](package)
    message = import_error({"PYTHONPATH": str(tmp_path)})
    assert "\n" not in message
    assert message.startswith("VelorinLib cannot use its BLAS library from scipy-openblas32 ")
    assert f" in {package} " in message and BROKEN_REASONS[kind] in message
    assert message.endswith(REINSTALL_HINT), message


def test_a_missing_package_is_named_with_the_version_it_needs():
    message = import_error(code="import sys; sys.modules['scipy_openblas32'] = None; import VelorinLib")
    assert message == (f"VelorinLib needs the Python package scipy-openblas32 {MINIMUM} or "
                       f"newer, which this interpreter cannot find; {PACKAGE_HINT}")


def test_the_module_holds_no_path_of_its_build():
    data = Path(VelorinLib.__file__).read_bytes()
    import scipy_openblas32
    assert scipy_openblas32.get_lib_dir().encode() not in data
    assert b"pip-build-env" not in data
    assert b"/overlay/" not in data


def test_the_wheel_carries_its_licence(wheels):
    import zipfile
    with zipfile.ZipFile(wheels["velorin"]) as wheel:
        names = wheel.namelist()
        metadata = wheel.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
        licence = wheel.read(next(n for n in names if n.endswith("/licenses/LICENSE"))).decode()
    assert "License-Expression: Apache-2.0" in metadata
    assert "Apache License" in licence and "Version 2.0, January 2004" in licence


def test_make_test_sets_up_on_the_oldest_python_the_package_admits():
    # The tools `make test` pins must run there, and the build must take it.
    packaging = pytest.importorskip("packaging.specifiers")
    from importlib.metadata import PackageNotFoundError, distribution
    admitted = packaging.SpecifierSet(
        re.search(r'^requires-python = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(),
                  re.M)[1])
    oldest = next(f"3.{minor}" for minor in range(40) if f"3.{minor}.0" in admitted)
    cmake = re.search(r"find_package\(Python ([\d.]+) ", (ROOT / "CMakeLists.txt").read_text())
    assert cmake[1] == oldest
    makefile = (ROOT / "Makefile").read_text()
    assert f"sys.version_info < ({oldest.replace('.', ', ')})" in makefile
    pins = re.findall(r'"([\w.-]+)==([\w.]+)"', re.search(r"^STUB_TOOLS := (.*)$", makefile,
                                                           re.M)[1])
    assert pins
    for name, version in pins:
        try:
            tool = distribution(name)
        except PackageNotFoundError:
            pytest.skip(f"{name} is installed by make test-stubs")
        assert tool.version == version
        needs = packaging.SpecifierSet(tool.metadata["Requires-Python"] or "")
        assert f"{oldest}.0" in needs, f"{name} {version} needs Python {needs}"
