#!/usr/bin/env python3
"""Model of the SBR decoder's frequency-table construction (master, high,
low and noise tables, patches, limiter bands) in plain integer arithmetic,
written from the decoder's description of the procedure. Prints one line per
header: the header fields, then each stage's result and tables, in the form
the C++ test prints its own.

usage: sbrdec_freq_model.py [SAMPLE_COUNT [SEED]]
  every rate x start_freq x stop_freq x freq_scale x alter_scale with the
  other fields at their defaults, then SAMPLE_COUNT seeded random headers.
"""
import math
import random
import sys

RATES = {
    16000: (48, 64, [16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31]),
    22050: (35, 64, [12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 28, 30]),
    24000: (32, 64, [11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 27, 29, 32]),
    32000: (32, 64, [10, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 27, 29, 32]),
    44100: (23, 46, [8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 23, 25, 28, 32]),
    48000: (21, 43, [7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 27, 31]),
}
MAX32 = (1 << 31) - 1
MIN32 = -(1 << 31)


def sat(v):
    return max(MIN32, min(MAX32, v))


def mul_q31(a, b):
    return sat(2 * ((a * b) >> 32))


def log2_q28(i):
    return MIN32 if i == 0 else int(math.floor(math.log2(i) * (1 << 28) + 0.5))


def log2_ratio(a, b):
    return sat(log2_q28(b) - log2_q28(a))


_widths = {}


def band_widths(a, b, n):
    key = (a, b, n)
    if key in _widths:
        return list(_widths[key])
    target = a << 24
    d, step, last = 0x40000000, 0x20000000, 0
    it = 0
    while it < 100 and step != 0:
        p = b << 24
        for _ in range(n):
            p = mul_q31(p, d)
        direction = 1 if p < target else -1
        if last != 0 and direction != last:
            step >>= 1
        d = sat(d + direction * step)
        last = direction
        it += 1
    w = [0] * n
    p, prev = b << 24, b
    for i in range(n - 1, -1, -1):
        p = mul_q31(p, d)
        border = (p + 0x7F0000) >> 24
        w[i] = prev - border
        prev = border
    _widths[key] = list(w)
    return w


def region_bands(h, lo, hi, warp):
    x = (h * log2_ratio(lo, hi)) >> 4
    if warp:
        x = (x * warp) >> 31
    return 2 * ((x + (1 << 23)) >> 24)


def master_table(rate, start, stop, scale, alter):
    stop_min, _, k0s = RATES[rate]
    k0 = k0s[start]
    if stop == 14:
        k2 = 2 * k0
    elif stop == 15:
        k2 = 3 * k0
    else:
        k2 = stop_min + sum(sorted(band_widths(stop_min, 64, 13))[:stop])
    k2 = min(k2, 64)
    if k2 <= k0 or k2 - k0 > 48:
        return None
    if (rate == 44100 and k2 - k0 > 35) or (rate == 48000 and k2 - k0 > 32):
        return None
    if scale == 0:
        dk = 2 if alter else 1
        n = (((k2 - k0) // 2 + 1) & ~1) if alter else ((k2 - k0) & ~1)
        if n <= 0:
            return None
        w = [dk] * n
        diff = k2 - (k0 + n * dk)
        i = 0
        while diff < 0:  # too wide: narrow the lowest bands first
            w[i] -= 1
            i += 1
            diff += 1
        i = n - 1
        while diff > 0:  # too narrow: widen the highest bands first
            w[i] += 1
            i -= 1
            diff -= 1
    else:
        h = {1: 6, 2: 5, 3: 4}[scale]
        if 1000 * k2 > 2245 * k0:
            k1 = 2 * k0
            n0 = region_bands(h, k0, k1, 0)
            n1 = region_bands(h, k1, k2, 0x62700000 if alter else 0)
            if n0 < 1 or n1 < 1:
                return None
            r0 = sorted(band_widths(k0, k1, n0))
            if r0[0] == 0:
                return None
            r1 = sorted(band_widths(k1, k2, n1))
            if r1[0] < r0[-1]:
                change = min(r0[-1] - r1[0], (r1[-1] - r1[0]) // 2)
                r1[0] += change
                r1[-1] -= change
                r1.sort()
            w = r0 + r1
        else:
            n = region_bands(h, k0, k2, 0)
            if n < 1:
                return None
            w = sorted(band_widths(k0, k2, n))
            if w[0] == 0:
                return None
    m = [k0]
    for x in w:
        m.append(m[-1] + x)
    return m


def freq_tables(rate, start, stop, scale, alter, xover, noise_bands):
    m = master_table(rate, start, stop, scale, alter)
    if m is None:
        return None
    n_master = len(m) - 1
    if xover > n_master:
        return None
    hi = m[xover:]
    n_high = n_master - xover
    n_low = (n_high + 1) // 2
    if n_low == 0 or n_low > 24:
        return None
    lo = [hi[0]] + [hi[2 * i - 1] if n_high & 1 else hi[2 * i] for i in range(1, n_low + 1)]
    kx, k_end = lo[0], lo[-1]
    if kx > 32 or kx >= k_end:
        return None
    if noise_bands == 0:
        n_q = 1
    else:
        n_q = max(1, (noise_bands * (log2_ratio(hi[0], hi[-1]) >> 2) + (1 << 25)) >> 26)
    if n_q > 5:
        return None
    noise, i = [], 0
    for k in range(n_q):
        noise.append(lo[i])
        i += (n_low - i) // (n_q - k)
    noise.append(lo[n_low])
    return m, hi, lo, noise


def patches(rate, kx, m, k_end):
    k0 = m[0]
    goal = RATES[rate][1]
    if k0 >= goal:
        g = k0
    elif m[-1] <= goal:
        g = m[-1]
    else:
        g = next(b for b in m if b >= goal)
    usb, guard, out, first = kx, kx - k0 + 1, [], True
    while usb < k_end:
        if len(out) > 6:
            return None
        if k0 - guard > g - usb:
            width = g - usb
        else:
            limit = k0 + ((usb - guard) & ~1)
            if k0 >= limit:
                border = k0
            elif m[-1] <= limit:
                border = m[-1]
            else:
                border = max(b for b in m if b <= limit)
            width = border - usb
        shift = (usb + width - k0 + 1) & ~1
        if width > 0:
            out.append((usb - shift, usb - shift + width, usb, shift, width))
            usb += width
        elif not first:
            return None
        first = False
        guard = 1
        if g - usb < 3:
            g = k_end
    if len(out) >= 2 and out[-1][4] < 3:
        out.pop()
    if len(out) > 6 or not out:
        return None
    return out


def limiter(lo, pats, limiter_bands):
    kx, k_end = lo[0], lo[-1]
    if limiter_bands == 0:
        return [0, k_end - kx]
    per_octave = [0x26666666, 0x40000000, 0x60000000][limiter_bands - 1]
    b = sorted([x - kx for x in lo] + [p[2] - kx for p in pats[1:]])
    patch_borders = {p[2] - kx for p in pats} | {k_end - kx}
    bands, last = len(b) - 1, 0
    for k in range(1, len(b)):
        bk, bp = b[k], b[last]
        if mul_q31(log2_ratio(bp + kx, bk + kx), per_octave) >= 0x1F5C28F:
            last = k
        elif bk == bp:
            b[k] = k_end
            bands -= 1
        elif bk in patch_borders:
            if bp not in patch_borders:
                b[last] = k_end
                bands -= 1
            last = k
        else:
            b[k] = k_end
            bands -= 1
    b.sort()
    if bands > 12 or bands < 1:
        return None
    return b[:bands + 1]


def join(xs):
    return ",".join(str(x) for x in xs)


def line(rate, start, stop, scale, alter, xover, noise_bands, limiter_bands):
    out = "%d %d %d %d %d %d %d %d" % (rate, start, stop, scale, alter, xover, noise_bands, limiter_bands)
    t = freq_tables(rate, start, stop, scale, alter, xover, noise_bands)
    if t is None:
        return out + " tables=-1"
    m, hi, lo, noise = t
    out += " m=%s hi=%s lo=%s q=%s" % (join(m), join(hi), join(lo), join(noise))
    pats = patches(rate, lo[0], m, lo[-1])
    if pats is None:
        return out + " patches=-1"
    out += " p=%s" % ";".join(join(p) for p in pats)
    lim = limiter(lo, pats, limiter_bands)
    if lim is None:
        return out + " lim=-1"
    return out + " lim=" + join(lim)


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    rows = []
    for rate in RATES:
        for start in range(16):
            for stop in range(16):
                for scale in range(4):
                    for alter in range(2):
                        rows.append(line(rate, start, stop, scale, alter, 0, 2, 2))
    rates = list(RATES)
    for _ in range(samples):
        rows.append(line(rng.choice(rates), rng.randrange(16), rng.randrange(16), rng.randrange(4), rng.randrange(2),
                         rng.randrange(8), rng.randrange(4), rng.randrange(4)))
    sys.stdout.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
