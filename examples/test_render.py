#!/usr/bin/env python3
"""Renders the example modules with velda-render and listens to the result.

    test_render.py VELDA_RENDER WORK_DIR

- tiny.vdm: each of its four notes (A3, C4, E4, A4) must sound at its own
  pitch, not a semitone off, through the whole chain (score, module,
  player, chip);
- demo.vdm: one play lasts 45..90 s, never clips, and is never silent for
  a whole second.
"""

import array
import math
import os
import subprocess
import sys
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
RENDER = None
WORK = None
RATE = 48000
CHIP_RATE = 49716


def render(name, *extra):
    out = os.path.join(WORK, name + ".wav")
    run = subprocess.run([RENDER, os.path.join(HERE, name + ".vdm"), "-o", out, "-q", "--force",
                          "--channels", "1", "--rate", str(RATE), *extra],
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError(f"velda-render failed on {name}.vdm: {run.stderr}")
    with wave.open(out, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1 and w.getframerate() == RATE
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    return samples


def power_at(samples, freq):
    """Goertzel: the power of one frequency in a block of samples."""
    coeff = 2 * math.cos(2 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def opl_freq(fnum, block):
    return fnum * CHIP_RATE / (1 << (20 - block))


class RenderTest(unittest.TestCase):
    def test_tiny_notes_sound_at_their_pitch(self):
        samples = render("tiny", "--seconds", "2")
        line = 6 * RATE // 50  # speed 6 at 50 Hz
        notes = [("A-3", opl_freq(577, 3)), ("C-4", opl_freq(686, 3)),
                 ("E-4", opl_freq(432, 4)), ("A-4", opl_freq(577, 4))]
        semitone = 2 ** (1 / 12)
        for i, (name, freq) in enumerate(notes):
            with self.subTest(name):
                block = samples[i * 4 * line + line // 2:(i + 1) * 4 * line - line // 4]
                here = power_at(block, freq)
                self.assertGreater(here, 4 * power_at(block, freq * semitone))
                self.assertGreater(here, 4 * power_at(block, freq / semitone))

    def test_demo_plays_without_clipping_or_gaps(self):
        samples = render("demo")
        seconds = len(samples) / RATE
        self.assertTrue(45 <= seconds <= 90, f"{seconds:.1f} s")
        self.assertLess(max(max(samples), -min(samples)), 32000, "the demo clips")
        quiet = []
        for start in range(0, len(samples) - RATE + 1, RATE):
            window = samples[start:start + RATE]
            rms = math.sqrt(sum(x * x for x in window) / RATE) / 32768
            if rms < 10 ** (-50 / 20):
                quiet.append(start // RATE)
        self.assertEqual(quiet, [], "seconds without sound")


if __name__ == "__main__":
    RENDER, WORK = sys.argv[1], sys.argv[2]
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=1)
