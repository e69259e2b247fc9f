#!/usr/bin/env python3
"""Tests of compose.py and of the example modules it made.

- a small score whose module is written out byte by byte here, by hand;
- scores with mistakes: each must name its line, exit 1 and leave the
  output file as it was;
- every committed example module, walked by a reader written apart from
  the composer, must stay inside the format's limits.
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COMPOSE = os.path.join(HERE, "compose.py")


def compose(score_text, out_name="out.vdm", keep=None):
    """Runs compose.py on score_text; returns (exit status, stderr, output bytes or None)."""
    base = os.environ.get("VELDA_EXAMPLES_TMP")
    with tempfile.TemporaryDirectory(dir=base) as tmp:
        score = os.path.join(tmp, "score.txt")
        out = os.path.join(tmp, out_name)
        with open(score, "w") as f:
            f.write(score_text)
        if keep is not None:
            with open(out, "wb") as f:
                f.write(keep)
        run = subprocess.run([sys.executable, COMPOSE, score, "-o", out],
                             capture_output=True, text=True)
        data = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
        leftovers = [n for n in os.listdir(tmp) if n not in ("score.txt", out_name)]
        return run.returncode, run.stderr, data, leftovers


INSTRUMENT = """
instrument {n} test
  modulator mult=3 level=40 attack=15 decay=4 sustain=5 release=6 wave=2 ksl=1 hold=1 ksr=1 tremolo=1 vibrato=1
  carrier   mult=1 level=10 attack=14 decay=3 sustain=2 release=7 wave=1 ksl=2
  feedback 5
  connection add
end
"""


class LayoutTest(unittest.TestCase):
    def test_every_field_lands_where_the_format_puts_it(self):
        score = ("tag abc\ndescription Hi\ndescription there\nspeed 0\ntimer slow\n"
                 + INSTRUMENT.format(n=17) + INSTRUMENT.format(n=2) + """
pattern empty
end
pattern notes
  00 | C-1 17 ... | ... .. ... | C#0 02 D05
  05 | ... .. A37 | ... .. ... | ... .. ... | ... .. ... | ... .. ... | ... .. ... | ... .. ... | ... .. ... | C-8 .. 3FF
  63 | OFF 17 ...
end
order notes empty jump 0
""")
        rc, err, data, left = compose(score)
        self.assertEqual(rc, 0, err)
        record_17 = bytes([0x01, 0xF3, 0x8A, 0x68, 0xE3, 0xF4, 0x27, 0x56, 0x0B, 0x01, 0x02])
        expected = (
            b"RAD " + b"abc         " + bytes([0x10, 0xC0])      # slow, description, speed 0
            + b"Hi\r\nthere\0"
            + bytes([2]) + record_17 + bytes([17]) + record_17 + bytes([0])
            + bytes([3, 1, 0, 0x80])                              # order list
        )
        table = len(expected)
        first_line = table + 4
        expected += bytes([0, 0, first_line & 0xFF, first_line >> 8])
        expected += bytes([
            0x00,                         # line 0
            0x00, 0x8C, 0x10,             # ch 0: C-1 is note 12 in octave field 0, instrument 17
            0x82, 0x01, 0x2D, 0x05,       # ch 2, last: C#0, instrument 2, break to line 5
            0x05,                         # line 5
            0x00, 0x00, 0x0A, 0x37,       # ch 0: volume slide, no note
            0x88, 0x7C, 0x03, 0xFF,       # ch 8, last: C-8 = note 12 in octave field 7
            0xBF,                         # line 63, the pattern's last
            0x80, 0x8F, 0x10,             # ch 0, last: key off, instrument 17
        ])
        self.assertEqual(data, expected)
        self.assertEqual(left, [])

    def test_same_score_same_bytes(self):
        with open(os.path.join(HERE, "demo.txt")) as f:
            score = f.read()
        first = compose(score)
        second = compose(score)
        self.assertEqual(first[0], 0, first[1])
        self.assertEqual(first[2], second[2])


GOOD_TAIL = INSTRUMENT.format(n=1) + "pattern p\n  00 | A-4 01 ...\nend\norder p\n"


class ScoreErrorTest(unittest.TestCase):
    CASES = [
        # (name, score, line the message must name, words it must contain)
        ("unknown directive", "tempo 5\n" + GOOD_TAIL, 1, "unknown directive"),
        ("speed too high", "speed 32\n" + GOOD_TAIL, 1, "0..31"),
        ("operator key missing", "instrument 1 x\n modulator mult=1 level=0 attack=1 decay=1 sustain=1\n",
         2, "release"),
        ("operator value too big", "instrument 1 x\n carrier mult=16 level=0 attack=1 decay=1 sustain=1 release=1\n",
         2, "mult"),
        ("instrument 32", "instrument 32 x\n", 1, "1..31"),
        ("instrument without end", INSTRUMENT.format(n=1).replace("end\n", ""), 2, "no 'end'"),
        ("cell with two words", GOOD_TAIL.replace("A-4 01 ...", "A-4 01"), 9, "three words"),
        ("bad note name", GOOD_TAIL.replace("A-4", "H-4"), 9, "not a note"),
        ("note below the range", GOOD_TAIL.replace("A-4", "C-0"), 9, "out of range"),
        ("ten channels", GOOD_TAIL.replace("A-4 01 ...", "|".join(["A-4 01 ..."] * 10)), 9, "9 channels"),
        ("line 64", GOOD_TAIL.replace("00 |", "64 |"), 9, "0..63"),
        ("lines out of order", GOOD_TAIL.replace("  00 | A-4 01 ...\n", "  05 | A-4 01 ...\n  03 | A-4 01 ...\n"),
         10, "does not come after"),
        ("effect without action", GOOD_TAIL.replace("A-4 01 ...", "A-4 01 B01"), 9, "no action"),
        ("pattern break past 63", GOOD_TAIL.replace("A-4 01 ...", "A-4 01 D40"), 9, "above 63"),
        ("instrument without note", GOOD_TAIL.replace("A-4 01 ...", "... 01 C10"), 9, "without a note"),
        ("slide to OFF", GOOD_TAIL.replace("A-4 01 ...", "OFF .. 304"), 9, "slide to note"),
        ("undefined instrument", GOOD_TAIL.replace("A-4 01 ...", "A-4 05 ..."), 9, "not defined"),
        ("unknown pattern in order", GOOD_TAIL.replace("order p", "order q"), 11, "not defined"),
        ("jump past the list", GOOD_TAIL.replace("order p", "order p jump 2"), 11, "positions 0..1"),
        ("jumps in a circle", GOOD_TAIL.replace("order p", "order jump 1 jump 0 p"), 11, "circle"),
        ("no order", GOOD_TAIL.replace("order p\n", ""), 10, "order"),
        ("non-ASCII text", "; caf\u00e9\n" + GOOD_TAIL, 1, "ASCII"),
    ]

    def test_each_mistake_names_its_line_and_writes_nothing(self):
        old = b"previous contents"
        for name, score, line, words in self.CASES:
            with self.subTest(name):
                rc, err, data, left = compose(score, keep=old)
                self.assertEqual(rc, 1, err)
                self.assertIn(f":{line}: error:", err)
                self.assertIn(words, err)
                self.assertEqual(data, old, "the output file must stay as it was")
                self.assertEqual(left, [], "no temporary file may be left behind")

    def test_good_tail_composes(self):
        # The cases above are mistakes in an otherwise good score.
        rc, err, data, _ = compose(GOOD_TAIL)
        self.assertEqual(rc, 0, err)

    def test_module_over_64k_is_refused(self):
        rows = "".join(f"  {n:02d} | " + " | ".join(["A-4 01 C3F"] * 9) + "\n" for n in range(64))
        pats = "".join(f"pattern p{i}\n{rows}end\n" for i in range(30))
        order = "order " + " ".join(f"p{i}" for i in range(30)) + "\n"
        rc, err, data, left = compose(INSTRUMENT.format(n=1) + pats + order)
        self.assertEqual(rc, 1)
        self.assertIn("65536", err)
        self.assertIsNone(data)
        self.assertEqual(left, [])


def walk_module(data):
    """Reads a module the way the player does and returns a list of problems."""
    try:
        return walk_sections(data)
    except IndexError:
        return ["a section runs past the end of the file"]


def walk_sections(data):
    problems = []
    if data[:4] != b"RAD " or data[16] != 0x10:
        return ["bad magic or version"]
    if len(data) > 65536:
        problems.append("larger than 64 KiB")
    flags = data[17]
    pos = 18
    if flags & 0x80:
        pos = data.index(0, pos) + 1
    defined = set()
    while data[pos] != 0:
        number = data[pos]
        if not 1 <= number <= 31:
            problems.append(f"instrument number {number}")
        defined.add(number)
        pos += 12
    pos += 1
    count = data[pos]
    order = data[pos + 1:pos + 1 + count]
    table = pos + 1 + count
    if count == 0:
        problems.append("no order positions")
    patterns = set()
    offset = 0
    for p, entry in enumerate(order):
        seen = set()
        while entry & 0x80:
            target = entry & 0x7F
            if target >= count or target in seen:
                problems.append(f"order position {p}: jump goes nowhere")
                break
            seen.add(target)
            entry = order[target]
        else:
            patterns.add(entry)
    for number in sorted(patterns):
        at = table + 2 * number
        offset = data[at] | (data[at + 1] << 8)
        if offset == 0:
            continue
        last_line = -1
        while True:
            line_byte = data[offset]
            line = line_byte & 0x7F
            if not last_line < line <= 63:
                problems.append(f"pattern {number}: line {line} after {last_line}")
            last_line = line
            offset += 1
            while True:
                channel, note, inst_eff = data[offset:offset + 3]
                if channel & 0x7F > 8:
                    problems.append(f"pattern {number} line {line}: channel {channel & 0x7F}")
                inst = ((note >> 7) << 4) | (inst_eff >> 4)
                if note and inst and inst not in defined:
                    problems.append(f"pattern {number} line {line}: instrument {inst} undefined")
                if note and (note & 0x0F) not in range(1, 13) and note & 0x0F != 15:
                    problems.append(f"pattern {number} line {line}: note field {note & 0x0F}")
                offset += 4 if inst_eff & 0x0F else 3
                if channel & 0x80:
                    break
            if line_byte & 0x80:
                break
    if offset > len(data):
        problems.append("pattern data runs past the end")
    return problems


class ExampleModulesTest(unittest.TestCase):
    def test_examples_stay_inside_the_format(self):
        for name in ("demo", "slow", "tiny"):
            with self.subTest(name), open(os.path.join(HERE, name + ".vdm"), "rb") as f:
                self.assertEqual(walk_module(f.read()), [])

    def test_flags(self):
        def flags(name):
            with open(os.path.join(HERE, name + ".vdm"), "rb") as f:
                return f.read()[17]
        self.assertEqual(flags("demo") & 0xC0, 0x80)   # description, 50 Hz
        self.assertEqual(flags("slow") & 0x40, 0x40)   # slow timer mode
        self.assertEqual(flags("tiny") & 0xC0, 0x00)


if __name__ == "__main__":
    unittest.main(verbosity=1)
