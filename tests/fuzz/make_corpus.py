#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: saved states of the unit as
hosts store them (.aupreset, an XML or binary property list of the class-info
dictionary), valid and damaged. corpus/ is shared by every target;
corpus-tarnby_state/ adds values the real unit's engine must take after a
restore, corpus-preset_show/ what `tarnby preset show` describes. Run from
anywhere; rewrites these seeds and leaves the regress-* inputs (what a fuzzer
once found) where they are."""
import os
import plistlib
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def registration_codes():
    """Tarnby's codes from where the build sets them, the top-level CMakeLists.txt."""
    with open(os.path.join(HERE, "..", "..", "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    codes = {}
    for key in ("type", "subtype", "manufacturer"):
        found = re.search(r'^set\(TARNBY_COMPONENT_%s "(....)"\)' % key.upper(), text, re.M)
        codes[key] = struct.unpack(">I", found.group(1).encode("ascii"))[0]
    return codes


CODES = registration_codes()
DEFAULTS = [127, 127, 50, -50, -70, 6, 127, 0, 0, 0, 0, 0, 0, 0]


def record(scope, element, entries):
    out = struct.pack(">III", scope, element, len(entries))
    for pid, value in entries:
        out += struct.pack(">If", pid, value)
    return out


def global_record(values=DEFAULTS):
    return record(0, 0, list(enumerate(float(v) for v in values)))


def state(**changes):
    d = {"version": 0, **CODES, "data": global_record(), "name": "Untitled"}
    for key, value in changes.items():
        key = key.replace("_", "-")
        if value is None:
            d.pop(key, None)
        else:
            d[key] = value
    return d


def xml(d):
    return plistlib.dumps(d, fmt=plistlib.FMT_XML)


def binary(d):
    return plistlib.dumps(d, fmt=plistlib.FMT_BINARY)


SEEDS = {
    # Valid states.
    "default.aupreset": xml(state()),
    "default-binary.aupreset": binary(state()),
    "named.aupreset": xml(state(
        name="Long Hall",
        data=global_record([100, 90, 60, -60, -90, 15, 64, 32, 16, 8, 4, 2, 1, 0]),
        element_name={"0": {"0": "Main"}, "1": {"0": "In"}, "2": {"0": "Out"}, "3": {"2": "Group"}},
        render_quality=127, cpu_load=0.25)),
    "input-record.aupreset": xml(state(data=global_record() + record(1, 0, [(7, 5.0)]))),
    "no-data.aupreset": xml(state(data=None, name=None)),
    "out-of-range.aupreset": xml(state(data=record(0, 0, [(5, 40.0), (0, 1000.0), (3, float("inf"))]))),
    # Damaged ones.
    "cut-xml.aupreset": xml(state())[:300],
    "cut-blob.aupreset": xml(state(data=global_record()[:50])),
    "cut-header.aupreset": xml(state(data=global_record() + b"\0\0\0\1\0\0")),
    "huge-count.aupreset": xml(state(data=struct.pack(">III", 0, 0, 0xFFFFFFFF) + b"\0" * 16)),
    "scope-5.aupreset": xml(state(data=global_record() + record(5, 0, [(0, 1.0)]))),
    "id-14.aupreset": xml(state(data=record(0, 0, [(0, 1.0), (14, 2.0)]))),
    "missing-element.aupreset": xml(state(data=record(0, 0, [(1, 3.0)]) + record(2, 7, [(0, 1.0)]) + b"junk")),
    "wrong-kinds.aupreset": xml(state(version="0", data="not data", name=12)),
    "names-far.aupreset": xml(state(element_name={"4": {"4294967295": "far", "1023": "edge"}, "1": {"x": "bad"}})),
    "part.aupreset": xml(state(part={"0": 1})),
    "version-1.aupreset": xml(state(version=1)),
    "other-unit.aupreset": binary(state(subtype=0x61626364)),
    "not-a-dict.aupreset": xml([0, "state", b"\0\1"]),
}


NAN = float("nan")
INF = float("inf")

# Restored values reach the kernel unchanged: every one of these must render.
TARNBY_STATE_SEEDS = {
    "nan-everywhere.aupreset": xml(state(data=global_record([NAN] * 14))),
    "inf-everywhere.aupreset": binary(state(data=global_record([INF, -INF] * 7))),
    "far-delays.aupreset": xml(state(data=record(0, 0, [(5, 1e30)]) + record(0, 0, [(5, -1e30)]))),
    "delay-40.aupreset": xml(state(data=record(0, 0, [(5, 40.0), (4, -128.0)]))),
    "blow-up.aupreset": xml(state(data=record(0, 0, [(4, -128.0), (6, 127.0), (7, 126.0)]))),
    "huge-taps.aupreset": xml(state(data=record(0, 0, [(i, 3e38) for i in range(6, 14)]))),
    "subnormal.aupreset": binary(state(data=global_record([1e-40] * 14))),
    "xor-zero-taps.aupreset": xml(state(data=record(0, 0, [(6, 127.0), (7, 127.0)]))),
}

# What the description walks: records of several scopes, names in every scope,
# keys it does not know, another unit's codes.
PRESET_SHOW_SEEDS = {
    "three-records.aupreset": xml(state(data=global_record() + record(1, 0, [(7, 5.0)]) + record(2, 0, [(1, -1.5)]))),
    "names-everywhere.aupreset": xml(state(
        element_name={str(s): {"0": "s%d" % s, "1": "t%d" % s} for s in range(5)})),
    "names-odd-keys.aupreset": xml(state(element_name={"x": {"0": "a"}, "7": "flat", "2": {"0": 5, "": "empty"}})),
    "unknown-keys.aupreset": xml(state(extra=[1, 2.5, "three"], flag=True, blob=b"\xff" * 9, nested={"a": {"b": 1}})),
    "no-name-other-unit.aupreset": binary(state(name=None, manufacturer=0x41424344)),
    "name-not-string.aupreset": xml(state(name=[1, 2])),
    "empty-data.aupreset": xml(state(data=b"")),
}


def write(folder, seeds):
    out = os.path.join(HERE, folder)
    os.makedirs(out, exist_ok=True)
    for name, content in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(content)


def main():
    write("corpus", SEEDS)
    write("corpus-tarnby_state", TARNBY_STATE_SEEDS)
    write("corpus-preset_show", PRESET_SHOW_SEEDS)


if __name__ == "__main__":
    main()
