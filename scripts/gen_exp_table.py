#!/usr/bin/env python3
"""Prints the 2^(i/128) table of elm/libreriaFunciones/fast_exp.cpp.

Entry i is a pair: the bits of tail_i and bits(H_i) - (i << 45), where H_i
is the double nearest to 2^(i/128) and tail_i the double nearest to
2^(i/128) / H_i - 1, both rounded from an 80-digit value. This is the table
of the C library's table-driven exp (glibc 2.28 and later).
"""
import struct
from decimal import Decimal, getcontext
from fractions import Fraction

getcontext().prec = 80
LN2 = Decimal(2).ln()


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def main():
    words = []
    for i in range(128):
        v = Fraction((LN2 * i / 128).exp())
        h = float(v)  # Fraction -> double rounds to nearest
        tail = float((v - Fraction(h)) / Fraction(h))
        words.append(bits(tail))
        words.append((bits(h) - (i << 45)) % (1 << 64))
    for k in range(0, len(words), 4):
        print("    " + ", ".join("0x%016x" % w for w in words[k : k + 4]) + ",")


if __name__ == "__main__":
    main()
