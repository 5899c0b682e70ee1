"""Writes the type stubs of VelorinLib, or checks the shipped ones against the module.

    python tools/stubs.py python/VelorinLib.pyi           write them
    python tools/stubs.py --check python/VelorinLib.pyi   fail when they differ
"""
import argparse
import bisect
import difflib
import pathlib
import re
import subprocess
import sys
import tempfile


def generated():
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([sys.executable, "-m", "pybind11_stubgen", "--exit-code", "-o", out,
                        "VelorinLib"], check=True)
        text = (pathlib.Path(out) / "VelorinLib.pyi").read_text()
    for fix in (keyword_parameters_positional, without_all, unreachable_overloads_marked,
                default_constructors, parameters_widened):
        text = fix(text)
    return text


def keyword_parameters_positional(text):
    """A parameter named by a Python keyword (u's `lambda`) can only be passed by
    position: it gets a trailing underscore, and the parameters up to it become
    positional-only, as they are in practice."""
    def fix(match):
        head, params, tail = match.group(1), match.group(2), match.group(3)
        names = [p.strip() for p in params.split(",")]
        last = max(i for i, p in enumerate(names) if p.startswith("lambda:"))
        names[last] = names[last].replace("lambda:", "lambda_:", 1)
        names.insert(last + 1, "/")
        return head + ", ".join(names) + tail
    return re.sub(r"(def \w+\()([^)]*\blambda: [^)]*)(\))", fix, text)


def without_all(text):
    """The module sets no __all__ (a star import takes every public name, as the
    stub's own names do), so the stub declares none either."""
    return re.sub(r"^__all__: .*\n", "", text, flags=re.M)


OVERLOAD = re.compile(r"^( *)@typing\.overload\n\1def (\w+)\((.*)\)( -> .*):$", re.M)
CLASS = re.compile(r"^class (\w+)", re.M)


def unreachable_overloads_marked(text):
    """An overload that repeats an earlier one of the same method without its
    **kwargs is never reached (the earlier one accepts every call it does); the
    module registers it all the same, so the stub keeps it, marked for the type
    checker."""
    classes = [(m.start(), m.group(1)) for m in CLASS.finditer(text)]
    earlier = {}
    marked = []
    for match in OVERLOAD.finditer(text):
        indent, name, params, _ = match.groups()
        owner = [cls for at, cls in classes if at < match.start()][-1:] if indent else []
        forms = earlier.setdefault((tuple(owner), name), [])
        if params + ", **kwargs" in forms:
            marked.append(match.end())
        forms.append(params)
    for end in reversed(marked):
        text = text[:end] + "  # type: ignore[overload-cannot-match]" + text[end:]
    return text


# What the binding library's converters take for a parameter it shows by its
# native type: for an integer, any object with __index__ (numpy's integers
# among them); for a float, any object with __float__ or __index__ (numpy's
# floats and integers); for a list, any sequence but str and bytes whose
# items convert, read by length and position (numpy's arrays too, which are
# no collections.abc.Sequence: a protocol of the stub's own says it, so that
# the stubs need no numpy).
NUMBER = "typing.SupportsFloat | typing.SupportsIndex"
TAKEN = {"int": "typing.SupportsIndex",
         "float": NUMBER,
         "list[int]": "_SequenceLike[typing.SupportsIndex]",
         "list[float]": f"_SequenceLike[{NUMBER}]"}
# Indexed by slices too: a mapping keyed by integers is no sequence.
SEQUENCE_LIKE = '''_T_co = typing.TypeVar("_T_co", covariant=True)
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
'''
DEF = re.compile(r"^( *)def (\w+)\((.*)\)( -> .*)$", re.M)
PARAMETER = re.compile(r"(\w+: )(" + "|".join(re.escape(name) for name in TAKEN) + r")(?=,| =|$)")
# A form that takes any object (QuantumCircuit's registers) is tried before
# any form converts: an integer with __index__ reaches it first, and it
# refuses it.
ANY_OBJECT = re.compile(r"(^|, )(\*args\b|\w+: (typing\.Any|object)\b)")


def parameters_widened(text):
    """Parameters as the module takes them (TAKEN), but in the forms of a
    method that has a form taking any object; results as the module gives
    them. An override of object's own methods (__reduce_ex__) must take no
    less than they do, SupportsIndex where they take it."""
    classes = [(m.start(), m.group(1)) for m in CLASS.finditer(text)]

    def owner(match):
        at = bisect.bisect(classes, (match.start(), ""))
        return (classes[at - 1][1] if match.group(1) and at else None, match.group(2))

    guarded = {owner(m) for m in DEF.finditer(text) if ANY_OBJECT.search(m.group(3))}

    def widened(match):
        if owner(match) in guarded:
            return match.group(0)
        params = PARAMETER.sub(lambda p: p.group(1) + TAKEN[p.group(2)], match.group(3))
        return f"{match.group(1)}def {match.group(2)}({params}){match.group(4)}"

    text = DEF.sub(widened, text)
    first_class = CLASS.search(text).start()
    return text[:first_class] + SEQUENCE_LIKE + text[first_class:]


def default_constructors(text):
    """A class bound without a constructor keeps the binding library's default
    __init__, which takes any arguments and raises TypeError; the generator
    leaves it out, and the stub would then offer object's."""
    import VelorinLib
    for name, value in vars(VelorinLib).items():
        if not isinstance(value, type) or value.__name__ != name:
            continue
        if type(value.__dict__.get("__init__")).__name__ != "wrapper_descriptor":
            continue
        header = re.search(rf"^class {name}\b.*:\n", text, flags=re.M)
        text = (text[:header.end()]
                + "    def __init__(self, *args: typing.Any, **kwargs: typing.Any) -> None:\n"
                + "        ...\n" + text[header.end():])
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true")
    parser.add_argument("path", type=pathlib.Path)
    args = parser.parse_args()
    text = generated()
    if not args.check:
        args.path.write_text(text)
        return 0
    shipped = args.path.read_text() if args.path.exists() else ""
    if shipped == text:
        return 0
    sys.stdout.writelines(difflib.unified_diff(shipped.splitlines(True), text.splitlines(True),
                                               str(args.path), "generated from the module"))
    print(f"\n{args.path} differs from the module's stubs: run `make stubs` and commit it",
          file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
