#!/usr/bin/env python3
"""Runs VBENCH.EXE in DOSBox at fixed CPU speeds and prints what the core's
chip writes cost there, in emulated CPU cycles and milliseconds.

    dosbox_bench.py --dosbox DOSBOX --vbench VBENCH.EXE --module FILE --work DIR
                    [--cycles 3000,1000]

At `cycles=fixed N` DOSBox runs N cycles per emulated millisecond, so a run
of T ms costs T * N cycles.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import dosbox_test  # noqa: E402

BIOS_TICK_MS = 65536 * 1000 / 1193182  # 54.925 ms
PER_RUN = {"opl_write16": 16}  # operations in one run of a figure


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dosbox", required=True)
    p.add_argument("--vbench", required=True)
    p.add_argument("--module", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--cycles", default="3000,1000")
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    args.work = os.path.abspath(args.work)
    status = 0
    for cycles in (int(c) for c in args.cycles.split(",")):
        folder = dosbox_test.fresh_folder(args, "bench%d" % cycles)
        dosbox_test.copy_in(folder, args.vbench, "VBENCH.EXE")
        dosbox_test.copy_in(folder, args.module, "BENCH.VDM")
        dosbox_test.run_dosbox(args, folder, ["VBENCH BENCH.VDM > OUT.TXT"], cycles="fixed %d" % cycles)
        out = dosbox_test.read(folder, "OUT.TXT")
        if not out:
            print("cycles=fixed %d: no output" % cycles)
            status = 1
            continue
        for line in out.split("\n"):
            parts = line.split()
            if len(parts) != 3:
                continue
            name, runs, ticks = parts[0], int(parts[1]), int(parts[2])
            per = PER_RUN.get(name, 1)
            ms = ticks * BIOS_TICK_MS / (runs * per)
            print("cycles=fixed %-5d %-12s %9.3f ms %9.0f cycles  (%d runs in %d BIOS ticks)"
                  % (cycles, name.replace("16", ""), ms, ms * cycles, runs * per, ticks))
    return status


if __name__ == "__main__":
    sys.exit(main())
