#!/usr/bin/env python3
"""Plays velda-render's VGM files in an independent VGM player (mame's
vgmplay machine) and compares the result with velda-render's own audio of
the same module: RMS envelope correlation, and the dominant frequency per
window.

    vgm_mame_check.py --render VELDA_RENDER MODULE... [--seconds S]

Exits 77 (skipped) when mame is not installed, 1 when a module's audio does
not agree, 0 otherwise. Standard library only.
"""
import argparse
import cmath
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

SKIP = 77
CHIP_RATE = 3579545 / 72
MAME_RATE = 49715
# Placeholder ROMs of chips that the vgmplay machine has but our files never
# use; it will not start without them.
ROMS = {"ym2413_instruments.bin": 144, "ym2608_adpcm_rom.bin": 8192, "dl-1425.bin": 24576}


def find_mame():
    for path in (shutil.which("mame"), "/usr/games/mame"):
        if path and os.access(path, os.X_OK):
            return path
    return None


def read_mono(path):
    with wave.open(path, "rb") as w:
        channels, width, rate, frames = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
        data = w.readframes(frames)
    if width != 2:
        raise SystemExit(f"{path}: expected 16-bit samples")
    values = struct.unpack(f"<{frames * channels}h", data)
    if channels == 1:
        return list(values), rate
    return [sum(values[i:i + channels]) / channels for i in range(0, len(values), channels)], rate


def rms_envelope(x, window):
    return [math.sqrt(sum(v * v for v in x[i:i + window]) / window) for i in range(0, len(x) - window + 1, window)]


def correlation(a, b):
    n = min(len(a), len(b))
    a, b = a[:n], b[:n]
    ma, mb = sum(a) / n, sum(b) / n
    cov = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    va = sum((x - ma) ** 2 for x in a)
    vb = sum((y - mb) ** 2 for y in b)
    return cov / math.sqrt(va * vb) if va > 0 and vb > 0 else 0.0


def best_lag(a, b, max_lag):
    """The shift of b (in envelope windows) that lines it up with a."""
    best, best_c = 0, -2.0
    for lag in range(-max_lag, max_lag + 1):
        c = correlation(a[max(0, -lag):], b[max(0, lag):]) if lag else correlation(a, b)
        if c > best_c:
            best, best_c = lag, c
    return best


def fft(x):
    n = len(x)
    if n == 1:
        return x
    even, odd = fft(x[0::2]), fft(x[1::2])
    t = [cmath.exp(-2j * math.pi * k / n) * odd[k] for k in range(n // 2)]
    return [even[k] + t[k] for k in range(n // 2)] + [even[k] - t[k] for k in range(n // 2)]


def spectrum(x):
    """Magnitudes of the Hann-windowed spectrum, bins 0 .. n/2 - 1."""
    n = len(x)
    hann = [0.5 - 0.5 * math.cos(2 * math.pi * i / n) for i in range(n)]
    return [abs(c) for c in fft([v * w for v, w in zip(x, hann)])[: n // 2]]


def dominant_frequency(mags, rate, n):
    """The strongest frequency above 30 Hz, with parabolic interpolation
    between bins."""
    low = int(30 * n / rate) + 1
    k = max(range(low, n // 2 - 1), key=lambda i: mags[i])
    a, b, c = mags[k - 1], mags[k], mags[k + 1]
    denom = a - 2 * b + c
    shift = 0.5 * (a - c) / denom if denom else 0.0
    return (k + shift) * rate / n


def strong_at(mags, frequency, rate, n, fraction=0.1):
    """Whether the spectrum has a peak of at least `fraction` of its largest
    within 50 cents of `frequency`."""
    lo = max(1, int(frequency * 2 ** (-50 / 1200) * n / rate))
    hi = min(len(mags) - 1, int(math.ceil(frequency * 2 ** (50 / 1200) * n / rate)))
    return max(mags[lo:hi + 1]) >= fraction * max(mags[1:])


def compare(ours, theirs, rate):
    env_window = int(rate * 0.010)
    ea, eb = rms_envelope(ours, env_window), rms_envelope(theirs, env_window)
    lag = best_lag(ea[:1000], eb[:1000], 100)
    shift = lag * env_window
    if shift > 0:
        theirs = theirs[shift:]
    elif shift < 0:
        ours = ours[-shift:]
    n = min(len(ours), len(theirs))
    ours, theirs = ours[:n], theirs[:n]
    env_corr = correlation(rms_envelope(ours, int(rate * 0.020)), rms_envelope(theirs, int(rate * 0.020)))

    # Dominant frequency in windows of 4096 samples (about 82 ms), taken on
    # a copy decimated by 4 (1024 points, 12 Hz bins, up to 6 kHz).
    step, size = 4, 1024
    da = [sum(ours[i:i + step]) / step for i in range(0, n - step + 1, step)]
    db = [sum(theirs[i:i + step]) / step for i in range(0, n - step + 1, step)]
    drate = rate / step
    loud_a = max(abs(v) for v in da) or 1
    loud_b = max(abs(v) for v in db) or 1
    windows = agree = present = 0
    cents = []
    for start in range(0, len(da) - size + 1, size):
        wa, wb = da[start:start + size], db[start:start + size]
        if max(abs(v) for v in wa) < 0.02 * loud_a or max(abs(v) for v in wb) < 0.02 * loud_b:
            continue  # near silence: no pitch to compare
        ma, mb = spectrum(wa), spectrum(wb)
        fa, fb = dominant_frequency(ma, drate, size), dominant_frequency(mb, drate, size)
        windows += 1
        c = 1200 * math.log2(fb / fa)
        cents.append(abs(c))
        if abs(c) < 50:
            agree += 1
        # In a chord the strongest partial may differ with the voices'
        # balance; each one's strongest partial should still sound in the other.
        if strong_at(mb, fa, drate, size) and strong_at(ma, fb, drate, size):
            present += 1
    cents.sort()
    median = cents[len(cents) // 2] if cents else float("nan")
    return {"lag_ms": 1000 * shift / rate, "envelope_correlation": env_corr, "windows": windows,
            "pitch_agree": agree / windows if windows else 0.0, "median_cents": median,
            "pitch_present": present / windows if windows else 0.0,
            "seconds": n / rate}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--render", required=True, help="the velda-render program")
    ap.add_argument("--seconds", type=float, default=0, help="render only this long (default: one loop)")
    ap.add_argument("--min-envelope", type=float, default=0.85)
    ap.add_argument("--min-pitch", type=float, default=0.9)
    ap.add_argument("modules", nargs="+")
    args = ap.parse_args()
    mame = find_mame()
    if not mame:
        print("mame is not installed: skipped")
        return SKIP

    failed = False
    with tempfile.TemporaryDirectory(prefix="vgm-mame-") as tmp:
        roms = os.path.join(tmp, "roms", "vgmplay")
        os.makedirs(roms)
        for name, size in ROMS.items():
            with open(os.path.join(roms, name), "wb") as f:
                f.write(bytes(size))
        for module in args.modules:
            name = os.path.splitext(os.path.basename(module))[0]
            vgm, ours, theirs = (os.path.join(tmp, name + ext) for ext in (".vgm", ".wav", "_mame.wav"))
            length = ["--seconds", str(args.seconds)] if args.seconds else []
            for out, extra in ((vgm, []), (ours, ["--rate", "native", "--channels", "1"])):
                subprocess.run([args.render, module, "-q", "-o", out] + length + extra, check=True, timeout=300)
            total = struct.unpack_from("<I", open(vgm, "rb").read(), 0x18)[0] / 44100
            subprocess.run([mame, "vgmplay", "-rompath", os.path.join(tmp, "roms"), "-quik", vgm,
                            "-wavwrite", theirs, "-seconds_to_run", str(math.ceil(total) + 1),
                            "-samplerate", str(MAME_RATE), "-video", "none", "-sound", "none", "-nothrottle",
                            "-nomouse", "-skip_gameinfo"],
                           check=True, timeout=600, cwd=tmp, env=dict(os.environ, HOME=tmp),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            a, rate = read_mono(ours)
            b, _ = read_mono(theirs)
            r = compare(a, b, rate)
            ok = r["envelope_correlation"] >= args.min_envelope and r["pitch_present"] >= args.min_pitch
            failed |= not ok
            print(f"{name}: {r['seconds']:.1f} s, lag {r['lag_ms']:.0f} ms, RMS envelope correlation "
                  f"{r['envelope_correlation']:.4f} (20 ms windows), dominant frequency within 50 cents in "
                  f"{100 * r['pitch_agree']:.1f}% of {r['windows']} windows (median difference "
                  f"{r['median_cents']:.1f} cents), each one's in the other's spectrum in "
                  f"{100 * r['pitch_present']:.1f}% {'ok' if ok else 'DIFFERENT'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
