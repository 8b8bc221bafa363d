#!/usr/bin/env python3
"""Prints the range table of text.cc: the simple lower-case mapping of
every code point, from the Python interpreter's Unicode character database.

A range {lo, hi, stride, delta} maps every code point lo, lo+stride, ... hi
to itself plus delta. Runs of stride 1 (blocks such as A-Z) and stride 2
(alternating upper/lower pairs such as Latin Extended-A) are merged.
"""
import sys
import unicodedata


def simple_lower(cp):
    if cp == 0x130:  # full mapping is "i" + combining dot; the simple one is "i"
        return 0x69
    low = chr(cp).lower()
    return ord(low) if len(low) == 1 else cp


def main():
    pairs = [(cp, simple_lower(cp) - cp) for cp in range(0x110000)
             if 0xD800 > cp or cp > 0xDFFF]
    pairs = [(cp, d) for cp, d in pairs if d != 0]
    ranges = []  # [lo, hi, stride, delta]
    for cp, d in pairs:
        if ranges:
            r = ranges[-1]
            if r[3] == d:
                if r[0] == r[1] and cp - r[1] in (1, 2):
                    r[2] = cp - r[1]
                    r[1] = cp
                    continue
                if cp - r[1] == r[2]:
                    r[1] = cp
                    continue
        ranges.append([cp, cp, 1, d])
    print("    // Unicode %s, %d mappings in %d ranges." %
          (unicodedata.unidata_version, len(pairs), len(ranges)))
    for lo, hi, stride, delta in ranges:
        print("    {0x%04X, 0x%04X, %d, %d}," % (lo, hi, stride, delta))


if __name__ == "__main__":
    sys.exit(main())
