#!/usr/bin/python3
"""Reference 48 kHz conversion, written from the description of the filter
(Kaiser-windowed sinc, beta 6, 257 phases, linear interpolation between
phases) in closed form: output n sits at n * rate / 48000 input samples after
the first input sample, and exists once the half window after it has arrived.

usage: oracle_48k.py RATE IN.f32 OUT.f32     (raw little-endian float32, mono)
       oracle_48k.py --reponse RATE FREQ    (gain in dB of phase 0 at FREQ Hz)
"""
import math
import sys

import numpy as np

OUT = 48000
PHASES = 257


def bessel_i0(z):
    t = (z / 2.0) ** 2
    total = 1.0 + t
    term = t
    if term < total * 1e-15:
        return total
    for n in range(2, 64):
        term = term * t / (n * n)
        total += term
        if term < total * 1e-15:
            break
    return total


def coefficients(rate):
    taps = 32 * -(-rate // OUT)
    half = taps // 2
    cutoff = 0.45 * rate if rate < OUT else 21600.0
    r = 2.0 * cutoff / rate
    i0_6 = bessel_i0(6.0)
    table = np.zeros((PHASES, taps))
    for j in range(PHASES):
        for k in range(taps):
            x = j / 256.0 + half - 1 - k
            u = x / half
            w = bessel_i0(6.0 * math.sqrt(1.0 - u * u)) / i0_6 if abs(u) < 1 else 1.0 / i0_6
            h = r if abs(x * r) < 1e-12 else math.sin(math.pi * r * x) / (math.pi * r * x) * r
            table[j, k] = w * h
        table[j] /= table[j].sum()
    return table.astype(np.float32), taps


def convert(rate, x):
    if rate < 8000 or rate == OUT:
        return x.astype(np.float32)
    table, taps = coefficients(rate)
    half = taps // 2
    t64 = table.astype(np.float64)
    pad = np.concatenate([np.zeros(half - 1), x.astype(np.float64), np.zeros(1)])
    # Output n: integer position p = n*rate // 48000 (index into x), phase = n*rate % 48000.
    # It needs x[p + half], so p + half <= len(x) - 1.
    last_p = len(x) - 1 - half
    if last_p < 0:
        return np.zeros(0, dtype=np.float32)
    count = (last_p * OUT) // rate + 1
    while (count * rate) // OUT <= last_p:
        count += 1
    while count > 0 and ((count - 1) * rate) // OUT > last_p:
        count -= 1
    out = np.empty(count, dtype=np.float64)
    step = 65536
    for s in range(0, count, step):
        n = np.arange(s, min(count, s + step), dtype=np.int64)
        p = (n * rate) // OUT
        ph = (n * rate) % OUT
        f = (ph * 256) // OUT
        frac = ((ph * 256) % OUT).astype(np.float64) / OUT
        # window x[p+1-half .. p+half] -> pad index (p+1-half)+(half-1) = p
        idx = p[:, None] + np.arange(taps)[None, :]
        win = pad[idx]
        a = np.einsum('ij,ij->i', win, t64[f])
        b = np.einsum('ij,ij->i', win, t64[f + 1])
        out[s:s + len(n)] = a + frac * (b - a)
    return out.astype(np.float32)


def main():
    if sys.argv[1] == '--reponse':
        rate, freq = int(sys.argv[2]), float(sys.argv[3])
        table, taps = coefficients(rate)
        k = np.arange(taps)
        h = np.abs(np.sum(table[0].astype(np.float64) * np.exp(-2j * np.pi * freq * k / rate)))
        print('%.2f' % (20 * math.log10(max(h, 1e-30))))
        return
    rate = int(sys.argv[1])
    x = np.fromfile(sys.argv[2], dtype='<f4')
    convert(rate, x).astype('<f4').tofile(sys.argv[3])


if __name__ == '__main__':
    main()
