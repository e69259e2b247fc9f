#!/usr/bin/env python3
"""compose.py - turn a text score into a Velda module file (.vdm).

Usage:
    compose.py SCORE.txt [-o OUT.vdm]

Without -o the module is written next to the score, with the suffix .vdm.
The output is a pure function of the score: the same score always gives the
same bytes.  The file is written whole or not at all; on any error in the
score the script names the line, writes nothing and exits with status 1.

Score format
============

The score is plain ASCII text, read line by line.  A ';' starts a comment
that runs to the end of the line ('#' cannot be used: it belongs to note
names such as C#4).  Blank lines are ignored.  Words are separated by
spaces or tabs.

Header directives (anywhere outside a block, each at most once except
'description'):

    tag TEXT            12 bytes after the magic (padded with spaces,
                        at most 12 characters); default "VELDA module"
    description TEXT    one line of the description; several lines are
                        joined with CR LF.  Any description (even an empty
                        one) sets flags bit 7.  The text may not contain
                        bytes outside printable ASCII.
    speed N             initial speed, ticks per line, 0..31 (flags bits
                        0-4); default 6.  Speed 0 means 256-tick lines.
    timer normal|slow   normal: 50 ticks per second (default);
                        slow: the PC timer's own 18.2 Hz (flags bit 6).

Instruments:

    instrument N NAME
        modulator KEY=VALUE ...
        carrier   KEY=VALUE ...
        feedback  N         ; 0..7, modulator self-feedback
        connection fm|add   ; fm: modulator drives the carrier (0)
                            ; add: both operators are heard (1)
    end

N is 1..31, NAME is for the reader only.  Operator keys (all numbers are
decimal):

    mult      0..15  frequency multiple (0 = x0.5, 11 = x10, 13 = x12,
                     14 and 15 = x15 on the chip)        required
    level     0..63  attenuation, 0.75 dB a step, 0 loudest  required
    attack    0..15  attack rate, 15 fastest, 0 never      required
    decay     0..15  decay rate, 15 fastest                required
    sustain   0..15  sustain level as attenuation, 3 dB a step,
                     0 = full level, 15 = quietest         required
    release   0..15  release rate, 15 fastest              required
    wave      0..3   0 sine, 1 half sine, 2 abs sine, 3 quarter sine
    ksl       0..3   key scale level (chip coding: 0 none, 1 = 3,
                     2 = 1.5, 3 = 6 dB per octave)
    hold      0|1    1: the envelope stays at the sustain level until
                     key off; 0: once there it goes on falling at the
                     release rate, key on or not (percussive sounds)
    ksr       0|1    key scaling of the envelope rates
    tremolo   0|1    amplitude vibrato
    vibrato   0|1    frequency vibrato
(defaults 0).  A channel's volume effects (C, A, 5) act on the carrier's
level only.

Patterns:

    pattern NAME
        LL  CELL | CELL | ... | CELL
        ...
    end

Patterns get the numbers 0, 1, 2, ... in the order they are defined.  Each
pattern line starts with its line number LL, 0..63, in strictly ascending
order; lines that are not listed are empty.  After it come up to 9 cells,
separated by '|', for channels 0..8 in that order (trailing cells may be
left out).  A cell is either empty (blank or '... .. ...') or exactly three
words: NOTE INSTRUMENT EFFECT.

    NOTE        '...'   no note (only the effect acts)
                'OFF'   key off (the channel is released)
                a pitch such as C-4, C#4, D-4, ... B-4, C-5: the name
                (C- C# D- D# E- F- F# G- G# A- A# B-) and the octave in
                the usual sense (A-4 = 440 Hz, C-4 the middle C).  The
                chip's octave field runs from C# up to the next C, so the
                script stores C-n as note 12 in octave field n-1 and every
                other name in octave field n.  Range: C#0 .. C-8.
    INSTRUMENT  '..'    none (the channel keeps its operators and its
                        present level)
                1..31   load this instrument before keying on (also with
                        OFF).  An instrument needs a note: the player
                        ignores the instrument of an entry without one.
    EFFECT      '...'   no effect
                XPP     effect X (hex digit) with parameter PP (two hex
                        digits):
                1PP  pitch slide up by PP per tick (signed) for this line
                2PP  pitch slide down by PP per tick for this line
                3PP  slide to NOTE at speed PP (00: the last speed); with
                     '...' as note it carries on toward the last target.
                     With a note the entry starts no note and loads no
                     instrument, so the instrument must be '..'.
                5PP  carry on sliding to the last target, with the volume
                     slide PP as for A
                APP  volume slide: PP below 32h (50) lowers the volume by
                     PP per tick, PP of 32h and above raises it by
                     PP - 32h per tick (so A37 raises by 5, A05 lowers by 5)
                CPP  set the channel volume, 00..3F (3F loudest)
                DPP  pattern break: after this line, go on at line PP
                     (00..3F) of the next order position
                FPP  set speed (ticks per line) from the next line on
                Effect numbers without an action in the player (0 with a
                parameter, 4, 6, 7, 8, 9, B, E) are refused.

Order list:

    order ENTRY ENTRY ...

ENTRY is a pattern name or 'jump N', a jump to order position N (0..127).
Several 'order' lines add to the same list.  At least one entry, at most
255.  Every jump must land, maybe through other jumps, on a pattern.  After
the last position play goes back to position 0, so a list that ends with
'jump 1' plays position 0 once, as an intro, and loops the rest.

Output layout: header (magic "RAD ", tag, version 10h, flags), the
description and its 0 byte, the instrument records in ascending number,
a 0 byte, the order count and entries, the pattern table (one 16-bit
little-endian offset per defined pattern, 0 for a pattern without notes),
then the pattern data in pattern-number order.
"""

import os
import sys
import tempfile

MAGIC = b"RAD "
VERSION = 0x10
DEFAULT_TAG = "VELDA module"
MAX_IMAGE = 65536

NOTE_NAMES = {
    "C#": 1, "D-": 2, "D#": 3, "E-": 4, "F-": 5, "F#": 6,
    "G-": 7, "G#": 8, "A-": 9, "A#": 10, "B-": 11, "C-": 12,
}
KEY_OFF = 15

# Effects that do something in the player, and the ones it ignores.
EFFECTS_WITH_ACTION = {0x1, 0x2, 0x3, 0x5, 0xA, 0xC, 0xD, 0xF}

OPERATOR_KEYS = {
    # key: (maximum, required)
    "mult": (15, True),
    "level": (63, True),
    "attack": (15, True),
    "decay": (15, True),
    "sustain": (15, True),
    "release": (15, True),
    "wave": (3, False),
    "ksl": (3, False),
    "hold": (1, False),
    "ksr": (1, False),
    "tremolo": (1, False),
    "vibrato": (1, False),
}


class ScoreError(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line
        self.message = message


def parse_int(text, line, what, lo, hi):
    if not text.isdigit():
        raise ScoreError(line, f"{what} must be a decimal number, not '{text}'")
    value = int(text, 10)
    if not lo <= value <= hi:
        raise ScoreError(line, f"{what} must be {lo}..{hi}, not {value}")
    return value


class Operator:
    def __init__(self, fields):
        self.f = fields

    def reg20(self):
        f = self.f
        return (f["tremolo"] << 7) | (f["vibrato"] << 6) | (f["hold"] << 5) | \
            (f["ksr"] << 4) | f["mult"]

    def reg40(self):
        return (self.f["ksl"] << 6) | self.f["level"]

    def reg60(self):
        return (self.f["attack"] << 4) | self.f["decay"]

    def reg80(self):
        return (self.f["sustain"] << 4) | self.f["release"]

    def rege0(self):
        return self.f["wave"]


def parse_operator(words, line):
    fields = {}
    for word in words:
        if "=" not in word:
            raise ScoreError(line, f"operator setting '{word}' is not KEY=VALUE")
        key, _, value = word.partition("=")
        if key not in OPERATOR_KEYS:
            raise ScoreError(line, f"unknown operator setting '{key}'")
        if key in fields:
            raise ScoreError(line, f"operator setting '{key}' given twice")
        fields[key] = parse_int(value, line, key, 0, OPERATOR_KEYS[key][0])
    for key, (_, required) in OPERATOR_KEYS.items():
        if key not in fields:
            if required:
                raise ScoreError(line, f"operator setting '{key}' is missing")
            fields[key] = 0
    return Operator(fields)


class Instrument:
    def __init__(self, number, name, line):
        self.number = number
        self.name = name
        self.line = line
        self.modulator = None
        self.carrier = None
        self.feedback = None
        self.connection = None

    def record(self):
        c, m = self.carrier, self.modulator
        return bytes([
            c.reg20(), m.reg20(),
            c.reg40(), m.reg40(),
            c.reg60(), m.reg60(),
            c.reg80(), m.reg80(),
            (self.feedback << 1) | self.connection,
            c.rege0(), m.rege0(),
        ])


def parse_pitch(word, line):
    """Returns the note byte's low 7 bits: octave field << 4 | note field."""
    name, octave_text = word[:2].upper(), word[2:]
    if name not in NOTE_NAMES or len(octave_text) != 1 or not octave_text.isdigit():
        raise ScoreError(line, f"'{word}' is not a note (like C-4, F#3, OFF or ...)")
    note = NOTE_NAMES[name]
    octave = int(octave_text)
    block = octave - 1 if note == 12 else octave
    if not 0 <= block <= 7:
        raise ScoreError(line, f"note '{word}' is out of range (C#0 .. C-8)")
    return (block << 4) | note


def parse_cell(text, line, channel):
    """Returns a note entry (without its channel byte) or None for an empty cell."""
    words = text.split()
    if not words:
        return None
    if len(words) != 3:
        raise ScoreError(line, f"channel {channel}: a cell is NOTE INSTRUMENT EFFECT "
                               f"(three words), not '{text.strip()}'")
    note_w, inst_w, eff_w = words
    where = f"channel {channel}"

    if note_w == "...":
        note = None
    elif note_w.upper() == "OFF":
        note = KEY_OFF
    else:
        note = parse_pitch(note_w, line)

    if inst_w == "..":
        inst = 0
    else:
        inst = parse_int(inst_w, line, f"{where}: instrument", 1, 31)

    if eff_w == "...":
        effect, param = 0, 0
    else:
        if len(eff_w) != 3:
            raise ScoreError(line, f"{where}: effect '{eff_w}' is not XPP (three hex digits)")
        try:
            effect = int(eff_w[0], 16)
            param = int(eff_w[1:], 16)
        except ValueError:
            raise ScoreError(line, f"{where}: effect '{eff_w}' is not XPP (three hex digits)")
        if effect == 0 and param == 0:
            pass
        elif effect not in EFFECTS_WITH_ACTION:
            raise ScoreError(line, f"{where}: effect {eff_w[0].upper()} has no action in the player")

    if note is None and inst != 0:
        raise ScoreError(line, f"{where}: instrument {inst} without a note would be ignored")
    if effect == 0x3 and note is not None:
        if note == KEY_OFF:
            raise ScoreError(line, f"{where}: slide to note needs a pitch, not OFF")
        if inst != 0:
            raise ScoreError(line, f"{where}: slide to note with a note loads no instrument; "
                                   f"write '..'")
    if effect == 0xD and param >= 64:
        raise ScoreError(line, f"{where}: pattern break to line {param} (above 63) would be ignored")
    if effect == 0xC and param > 63:
        raise ScoreError(line, f"{where}: volume {param} is above 63 (3F)")
    if note is None and effect == 0:
        return None

    note_byte = 0 if note is None else (note | ((inst >> 4) << 7))
    inst_eff = ((inst & 0x0F) << 4) | effect
    entry = bytes([note_byte, inst_eff])
    if effect != 0:
        entry += bytes([param])
    return entry


class Pattern:
    def __init__(self, name, number, line):
        self.name = name
        self.number = number
        self.line = line
        self.lines = []  # (line number, [(channel, entry bytes)])

    def data(self):
        out = bytearray()
        for i, (line_no, entries) in enumerate(self.lines):
            last_line = i == len(self.lines) - 1
            out.append(line_no | (0x80 if last_line else 0))
            for j, (channel, entry, _) in enumerate(entries):
                last_entry = j == len(entries) - 1
                out.append(channel | (0x80 if last_entry else 0))
                out += entry
        return bytes(out)


def parse_pattern_line(pattern, body, line):
    head, bar, rest = body.partition("|")
    line_no = parse_int(head.strip(), line, "pattern line number", 0, 63)
    if pattern.lines and line_no <= pattern.lines[-1][0]:
        raise ScoreError(line, f"line {line_no} does not come after line {pattern.lines[-1][0]}")
    cells = rest.split("|") if bar else []
    if len(cells) > 9:
        raise ScoreError(line, f"{len(cells)} cells; there are only 9 channels (0..8)")
    entries = []
    for channel, cell in enumerate(cells):
        entry = parse_cell(cell, line, channel)
        if entry is not None:
            entries.append((channel, entry, line))
    if entries:
        pattern.lines.append((line_no, entries))


class Score:
    def __init__(self):
        self.tag = None
        self.description = None  # list of lines, or None
        self.speed = None
        self.slow = None
        self.instruments = {}
        self.patterns = []
        self.pattern_names = {}
        self.order = []  # ("pattern", name, line) or ("jump", pos, line)
        self.order_line = None


def parse(text):
    score = Score()
    block = None  # current Instrument or Pattern
    for line, raw in enumerate(text.splitlines(), start=1):
        if any(ord(ch) > 126 or (ord(ch) < 32 and ch != "\t") for ch in raw):
            raise ScoreError(line, "only printable ASCII is allowed")
        body = raw.split(";", 1)[0].rstrip()
        if not body.strip():
            continue
        words = body.split()
        keyword = words[0].lower()

        if isinstance(block, Instrument):
            inst = block
            if keyword == "end":
                for part in ("modulator", "carrier", "feedback", "connection"):
                    if getattr(inst, part) is None:
                        raise ScoreError(line, f"instrument {inst.number} has no '{part}' line")
                block = None
            elif keyword in ("modulator", "mod", "carrier", "car"):
                part = "modulator" if keyword.startswith("mod") else "carrier"
                if getattr(inst, part) is not None:
                    raise ScoreError(line, f"instrument {inst.number}: second '{part}' line")
                setattr(inst, part, parse_operator(words[1:], line))
            elif keyword == "feedback":
                if len(words) != 2:
                    raise ScoreError(line, "feedback takes one number, 0..7")
                inst.feedback = parse_int(words[1], line, "feedback", 0, 7)
            elif keyword == "connection":
                if len(words) != 2 or words[1] not in ("fm", "add"):
                    raise ScoreError(line, "connection is 'fm' or 'add'")
                inst.connection = 0 if words[1] == "fm" else 1
            else:
                raise ScoreError(line, f"'{words[0]}' does not belong in an instrument "
                                       f"(modulator, carrier, feedback, connection, end)")
            continue

        if isinstance(block, Pattern):
            if keyword == "end":
                block = None
            else:
                parse_pattern_line(block, body, line)
            continue

        if keyword == "instrument":
            if len(words) < 2:
                raise ScoreError(line, "instrument needs a number, 1..31")
            number = parse_int(words[1], line, "instrument number", 1, 31)
            if number in score.instruments:
                raise ScoreError(line, f"instrument {number} is already defined "
                                       f"(line {score.instruments[number].line})")
            block = Instrument(number, " ".join(words[2:]), line)
            score.instruments[number] = block
        elif keyword == "pattern":
            if len(words) != 2:
                raise ScoreError(line, "pattern needs one name")
            name = words[1]
            if name in score.pattern_names:
                raise ScoreError(line, f"pattern '{name}' is already defined")
            if name == "jump":
                raise ScoreError(line, "'jump' cannot name a pattern")
            if len(score.patterns) == 128:
                raise ScoreError(line, "more than 128 patterns")
            block = Pattern(name, len(score.patterns), line)
            score.patterns.append(block)
            score.pattern_names[name] = block
        elif keyword == "order":
            if score.order_line is None:
                score.order_line = line
            i = 1
            while i < len(words):
                if words[i] == "jump":
                    if i + 1 == len(words):
                        raise ScoreError(line, "'jump' needs an order position")
                    pos = parse_int(words[i + 1], line, "jump target", 0, 127)
                    score.order.append(("jump", pos, line))
                    i += 2
                else:
                    score.order.append(("pattern", words[i], line))
                    i += 1
        elif keyword == "tag":
            if score.tag is not None:
                raise ScoreError(line, "second 'tag'")
            tag = body.strip()[3:].strip()
            if len(tag) > 12:
                raise ScoreError(line, f"tag is {len(tag)} characters; at most 12")
            score.tag = tag
        elif keyword == "description":
            stripped = body.strip()
            score.description = (score.description or []) + [stripped[len("description"):].strip()]
        elif keyword == "speed":
            if score.speed is not None:
                raise ScoreError(line, "second 'speed'")
            if len(words) != 2:
                raise ScoreError(line, "speed takes one number, 0..31")
            score.speed = parse_int(words[1], line, "speed", 0, 31)
        elif keyword == "timer":
            if score.slow is not None:
                raise ScoreError(line, "second 'timer'")
            if len(words) != 2 or words[1] not in ("normal", "slow"):
                raise ScoreError(line, "timer is 'normal' or 'slow'")
            score.slow = words[1] == "slow"
        else:
            raise ScoreError(line, f"unknown directive '{words[0]}'")

    last = len(text.splitlines())
    if block is not None:
        kind = "instrument" if isinstance(block, Instrument) else "pattern"
        raise ScoreError(block.line, f"{kind} block has no 'end'")
    if not score.order:
        raise ScoreError(last, "no 'order' line: the module needs at least one order position")
    return score


def resolve_order(score):
    entries = []
    count = len(score.order)
    if count > 255:
        raise ScoreError(score.order[255][2], f"{count} order entries; at most 255")
    for kind, value, line in score.order:
        if kind == "pattern":
            if value not in score.pattern_names:
                raise ScoreError(line, f"order names pattern '{value}', which is not defined")
            entries.append(score.pattern_names[value].number)
        else:
            if value >= count:
                raise ScoreError(line, f"jump to position {value}, but the order list has "
                                       f"positions 0..{count - 1}")
            entries.append(0x80 | value)
    for start, (kind, _, line) in enumerate(score.order):
        seen = set()
        pos = start
        while entries[pos] & 0x80:
            if pos in seen:
                raise ScoreError(line, f"jumps from position {start} go round in a circle")
            seen.add(pos)
            pos = entries[pos] & 0x7F
    return entries


def build(score):
    order = resolve_order(score)
    flags = 6 if score.speed is None else score.speed
    if score.slow:
        flags |= 0x40
    if score.description is not None:
        flags |= 0x80
    tag = DEFAULT_TAG if score.tag is None else score.tag
    out = bytearray(MAGIC + tag.ljust(12).encode("ascii") + bytes([VERSION, flags]))
    if score.description is not None:
        out += "\r\n".join(score.description).encode("ascii") + b"\0"
    for number in sorted(score.instruments):
        out.append(number)
        out += score.instruments[number].record()
    out.append(0)
    out.append(len(order))
    out += bytes(order)
    table_at = len(out)
    out += bytes(2 * len(score.patterns))
    for pattern in score.patterns:
        data = pattern.data()
        if data:
            offset = len(out)
            if offset > 0xFFFF:
                raise ScoreError(pattern.line, f"pattern '{pattern.name}' would start at offset "
                                               f"{offset}, past the first {MAX_IMAGE} bytes")
            out[table_at + 2 * pattern.number] = offset & 0xFF
            out[table_at + 2 * pattern.number + 1] = offset >> 8
            out += data
    if len(out) > MAX_IMAGE:
        raise ScoreError(score.patterns[-1].line,
                         f"the module is {len(out)} bytes; at most {MAX_IMAGE}")
    # Every note must name an instrument that exists, or follow one on its channel;
    # a named but undefined instrument would leave the channel unprogrammed.
    for pattern in score.patterns:
        for _, entries in pattern.lines:
            for channel, entry, line in entries:
                inst = ((entry[0] >> 7) << 4) | (entry[1] >> 4)
                if inst and entry[0] and inst not in score.instruments:
                    raise ScoreError(line, f"channel {channel}: instrument {inst} is not defined")
    return bytes(out)


def write_whole(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".compose-", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def main(argv):
    args = argv[1:]
    out_path = None
    score_path = None
    i = 0
    while i < len(args):
        if args[i] == "-o" and i + 1 < len(args):
            out_path = args[i + 1]
            i += 2
        elif args[i].startswith("-") and args[i] != "-":
            print(f"compose.py: unknown option '{args[i]}'", file=sys.stderr)
            return 2
        elif score_path is None:
            score_path = args[i]
            i += 1
        else:
            score_path = None
            break
    if score_path is None:
        print("usage: compose.py SCORE.txt [-o OUT.vdm]", file=sys.stderr)
        return 2
    if out_path is None:
        out_path = os.path.splitext(score_path)[0] + ".vdm"
    try:
        with open(score_path, "rb") as f:
            raw = f.read()
    except OSError as e:
        print(f"compose.py: cannot read {score_path}: {e.strerror}", file=sys.stderr)
        return 1
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError as e:
        line = raw[:e.start].count(b"\n") + 1
        print(f"{score_path}:{line}: error: only printable ASCII is allowed", file=sys.stderr)
        return 1
    try:
        data = build(parse(text))
    except ScoreError as e:
        print(f"{score_path}:{e.line}: error: {e.message}", file=sys.stderr)
        return 1
    try:
        write_whole(out_path, data)
    except OSError as e:
        print(f"compose.py: cannot write {out_path}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
