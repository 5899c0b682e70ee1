#!/usr/bin/env python3
"""Writes src/draw/char_widths.inc: what the drawing needs to know of each code
point to draw text at a width every terminal measure agrees on.

Per code point:
- columns: the width that both measures of terminal text give it, Python's
  `wcwidth` package and the C library's `wcwidth()` under C.UTF-8;
- whether it is disputed: drawn as an escape, since one of the two gives it no
  width (a control, a code point it does not know), they give it different
  widths, or `wcwidth` counts it, or its neighbours, otherwise beside other
  text than alone (a joiner, a presentation selector, a skin tone, a virama);
- its grapheme cluster break class, and whether it is an extended pictographic;
- whether it is default-ignorable and no script needs it drawn as it is
  (every Default_Ignorable_Code_Point but the non-joiner; tag characters,
  which only an emoji tag sequence needs, are flagged too, and the drawing
  keeps those of the sequences that show as a flag).

Also writes src/draw/tag_sequences.inc, the emoji tag sequences that show as
one flag, and tests/native/grapheme_break_cases.inc, the Unicode conformance
cases of cluster breaking, for the native tests.

The break classes and properties come from one release of the Unicode
Character Database, read from /usr/share/unicode (Debian's unicode-data
package) or from the folder given as the first argument; its version, the C
library's and that of `wcwidth` are written into the files. Run it with the
`wcwidth` that the Makefile installs for the tests.
"""
import ctypes
import locale
import pathlib
import platform
import random
import re
import sys

import wcwidth

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The break classes, in the order of the enumeration in src/draw/wide_text.cpp.
BREAK_CLASSES = ["Other", "CR", "LF", "Control", "Extend", "ZWJ", "Regional_Indicator", "Prepend",
                 "SpacingMark", "L", "V", "T", "LV", "LVT"]
BREAK_NAMES = {name: "k" + name.replace("_", "") for name in BREAK_CLASSES}
FLAGS = {"Extended_Pictographic": "kPictographic", "Default_Ignorable_Code_Point": "kIgnorable",
         "disputed": "kDisputed"}
# Default-ignorable, yet what joined scripts are made of: the non-joiner.
KEPT_IGNORABLES = {0x200C}
# Neighbours that bring out what `wcwidth` counts by context: a letter, a wide
# ideograph, emoji that take a presentation selector or a skin tone, a
# letter that a virama joins to, a keycap base.
LEFT_PROBES = ["a", "\u5b57", "\u2764", "\u231a", "\U0001F44D", "\u0915", "#"]
RIGHT_PROBES = ["", "a", "\u5b57"]


def c_library():
    """The C library, its wcwidth and wcswidth measuring under C.UTF-8."""
    locale.setlocale(locale.LC_CTYPE, "C.UTF-8")
    libc = ctypes.CDLL(None)
    libc.wcwidth.argtypes = [ctypes.c_wchar]
    libc.wcswidth.argtypes = [ctypes.c_wchar_p, ctypes.c_size_t]
    return libc


def entries(path):
    """(first, last, fields) of every data line of a property file, the
    @missing defaults first, so that later entries override them."""
    missing, explicit = [], []
    for line in path.read_text(encoding="utf-8").splitlines():
        default = re.match(r"#\s*@missing:\s*(.*)", line)
        target = missing if default else explicit
        data = default.group(1) if default else line.split("#", 1)[0]
        if not data.strip():
            continue
        fields = [f.strip() for f in data.split(";")]
        first, _, last = fields[0].partition("..")
        target.append((int(first, 16), int(last or first, 16), fields[1:]))
    return missing + explicit


def property_values(path, default):
    values = [default] * 0x110000
    for first, last, fields in entries(path):
        values[first:last + 1] = [fields[0]] * (last - first + 1)
    return values


def version_of(path):
    """"15.0" for the files of Unicode 15.0.0 and of Emoji 15.0."""
    head = path.read_text(encoding="utf-8")[:2000]
    found = re.search(r"-(\d+\.\d+)\.\d+\.txt|Emoji Version (\d+\.\d+)|# Version: (\d+\.\d+)",
                      head)
    return found.group(1) or found.group(2) or found.group(3)


def agreed_widths():
    """The width both measures give each code point on its own and beside
    others; None where they do not agree."""
    c_width = c_library().wcwidth
    widths = [None] * 0x110000
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        ch = chr(cp)
        width = wcwidth.wcwidth(ch)
        if width >= 0 and width == c_width(ch):
            widths[cp] = width
    for cp, width in enumerate(widths):
        if width is None:
            continue
        ch = chr(cp)
        if any(wcwidth.wcswidth(left + ch + right)
               != wcwidth.wcswidth(left) + width + wcwidth.wcswidth(right)
               for left in LEFT_PROBES for right in RIGHT_PROBES):
            widths[cp] = None
    return widths


def check_sums(widths, shown):
    """Both measures give random texts of what is drawn as it is the sum of
    its widths; a text that breaks this names a neighbour the probes miss."""
    c_wcswidth = c_library().wcswidth
    pool = [cp for cp in range(0x110000) if shown(cp)]
    tricky = [cp for cp in pool if widths[cp] != 1 or cp > 0xFFFF]
    rng = random.Random(47)
    for _ in range(200000):
        text = "".join(chr(rng.choice(tricky if rng.random() < 0.6 else pool))
                       for _ in range(rng.randint(1, 8)))
        total = sum(widths[ord(ch)] for ch in text)
        if wcwidth.wcswidth(text) != total or c_wcswidth(text, len(text)) != total:
            sys.exit(f"{text!r}: the measures give {wcwidth.wcswidth(text)} and "
                     f"{c_wcswidth(text, len(text))}, the table {total}")


def table(ucd):
    breaks = property_values(ucd / "auxiliary/GraphemeBreakProperty.txt", "Other")
    flags = [set() for _ in range(0x110000)]
    for first, last, fields in entries(ucd / "emoji/emoji-data.txt"):
        if fields[0] == "Extended_Pictographic":
            for cp in range(first, last + 1):
                flags[cp].add(FLAGS[fields[0]])
    for first, last, fields in entries(ucd / "DerivedCoreProperties.txt"):
        if fields[0] == "Default_Ignorable_Code_Point":
            for cp in range(first, last + 1):
                if cp not in KEPT_IGNORABLES:
                    flags[cp].add(FLAGS[fields[0]])
    widths = agreed_widths()
    for cp, width in enumerate(widths):
        if width is None:
            flags[cp].add(FLAGS["disputed"])

    def shown(cp):
        return (widths[cp] is not None and not flags[cp] & {"kIgnorable"}
                and breaks[cp] not in ("Control", "CR", "LF"))

    check_sums(widths, shown)
    rows = []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        # A disputed code point is drawn as an escape: its columns are never read.
        key = (1 if widths[cp] is None else widths[cp], breaks[cp], tuple(sorted(flags[cp])))
        if key == (1, "Other", ()):
            continue
        if rows and rows[-1][1] == cp - 1 and rows[-1][2] == key:
            rows[-1][1] = cp
        else:
            rows.append([cp, cp, key])
    return rows


def write_table(ucd, version):
    rows = table(ucd)
    lines = [
        "// Generated by tools/gen_char_widths.py from the Unicode " + version
        + " character database, with the widths both of wcwidth " + wcwidth.__version__
        + " and of " + " ".join(platform.libc_ver()) + " under C.UTF-8; do not edit.",
        "// {first, last, columns, break class, flags}, in order; every code point left out",
        "// takes one column, breaks as Other and has no flags.",
    ]
    for first, last, (columns, break_class, flags) in rows:
        lines.append("{0x%X, 0x%X, %d, %s, %s}," % (
            first, last, columns, BREAK_NAMES[break_class], " | ".join(flags) or "0"))
    target = ROOT / "src/draw/char_widths.inc"
    target.write_text("\n".join(lines) + "\n")
    print(f"{len(rows)} ranges written to {target}", file=sys.stderr)


def write_tag_sequences(ucd, version):
    """The recommended emoji tag sequences (the flags of England, Scotland and
    Wales), which both measures must count as their pictograph."""
    measures = [wcwidth.wcswidth, lambda text: c_library().wcswidth(text, len(text))]
    lines = [
        "// Generated by tools/gen_char_widths.py from the Unicode " + version
        + " emoji sequences; do not edit.",
    ]
    for line in (ucd / "emoji/emoji-sequences.txt").read_text(encoding="utf-8").splitlines():
        data = line.split("#", 1)[0].split(";")
        if len(data) < 2 or data[1].strip() != "RGI_Emoji_Tag_Sequence":
            continue
        points = [int(p, 16) for p in data[0].split()]
        text = "".join(map(chr, points))
        if len({measure(text[0]) for measure in measures}) > 1 or any(
                measure(text) != measure(text[0]) for measure in measures):
            sys.exit(f"{text!r}: the measures do not count it as its pictograph")
        lines.append("U\"%s\"," % "".join("\\U%08X" % p for p in points))
    target = ROOT / "src/draw/tag_sequences.inc"
    target.write_text("\n".join(lines) + "\n")
    print(f"{len(lines) - 1} sequences written to {target}", file=sys.stderr)


def write_break_cases(ucd, version):
    """Each case as its code points and the lengths of its clusters."""
    lines = [
        "// Generated by tools/gen_char_widths.py from the Unicode " + version
        + " grapheme break tests; do not edit.",
        "// {code points, lengths of the clusters they make}",
    ]
    source = ucd / "auxiliary/GraphemeBreakTest.txt"
    for line in source.read_text(encoding="utf-8").splitlines():
        data = line.split("#", 1)[0].strip()
        if not data:
            continue
        points, lengths, run = [], [], 0
        for token in data.split()[1:]:
            if token == "÷":
                lengths.append(run)
                run = 0
            elif token != "×":
                points.append(int(token, 16))
                run += 1
        lines.append("{U\"%s\", {%s}}," % ("".join("\\U%08X" % p for p in points),
                                          ", ".join(map(str, lengths))))
    target = ROOT / "tests/native/grapheme_break_cases.inc"
    target.write_text("\n".join(lines) + "\n")
    print(f"{len(lines) - 2} cases written to {target}", file=sys.stderr)


def main():
    ucd = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode")
    version = version_of(ucd / "auxiliary/GraphemeBreakProperty.txt")
    for name in ("auxiliary/GraphemeBreakTest.txt", "emoji/emoji-data.txt",
                 "emoji/emoji-sequences.txt", "DerivedCoreProperties.txt"):
        if version_of(ucd / name) != version:
            sys.exit(f"{ucd / name} is not from Unicode {version}")
    write_table(ucd, version)
    write_tag_sequences(ucd, version)
    write_break_cases(ucd, version)


if __name__ == "__main__":
    main()
