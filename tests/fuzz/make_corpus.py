#!/usr/bin/env python3
"""Writes the seed corpus of the state fuzzer: saved states of the unit as
hosts store them (.aupreset, an XML or binary property list of the class-info
dictionary), valid and damaged. Run from anywhere; rewrites these seeds in
corpus/ and leaves the regress-* inputs there (what the fuzzer once found)."""
import os
import plistlib
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

CODES = {"type": 0x61756678, "subtype": 0x54624563, "manufacturer": 0x54726E62}  # aufx TbEc Trnb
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


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, content in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
