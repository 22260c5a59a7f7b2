#!/usr/bin/env python3
"""Per-thread CPU and wake-ups of the program in its window, one or more builds in turns.

    window_threads.py --exchange BIN --programs BIN [BIN ...] [--mode start|typed|open]
                      [--interval-ms 500] [--warm 2] [--seconds 20] [--pairs 5]

One demo exchange (tagging its replies) and one Xvfb display for the whole session, as
bench/paired.py starts them. Each run opens the program (the test build, pointed at the exchange)
on the display and drives it as a person would: `open` leaves it alone, `typed` clicks into the
interval box and types the interval (the box keeps the focus), `start` also clicks Start. After
--warm seconds it reads every thread's CPU time and the times it was put on a CPU
(/proc/PID/task/*/schedstat) and its voluntary context switches (.../status), again --seconds
later, and prints the differences per check (per second when no check ran), thread by thread: the
window's thread, the workers (which carry the program's name), Qt's X event reader and the rest
by name. The builds take turns, the order turned every round.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import paired  # noqa: E402


def threads(pid):
    """{tid: (name, run ns, times run, voluntary switches)} of every thread of the process."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "schedstat") as f:
                run, _, slices = map(int, f.read().split())
            with open(base + "comm") as f:
                name = f.read().strip()
            voluntary = 0
            with open(base + "status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        voluntary = int(line.split()[1])
            found[tid] = (name, run, slices, voluntary)
        except OSError:
            pass  # a worker that ended meanwhile
    return found


def one_run(session, options, program):
    session.options.program = program
    child, window = session.open_program()
    if window is None:
        session.end(child)
        return None
    try:
        if options.mode in ("typed", "start"):
            session.type_interval(window, options.interval_ms)
        if options.mode == "start":
            session.xdotool("mousemove", "--window", window, *paired.START_BUTTON, "click", "1")
        time.sleep(options.warm)
        answered = session.exchange_stats()["answered"]
        before = threads(child.pid)
        time.sleep(options.seconds)
        after = threads(child.pid)
        checks = session.exchange_stats()["answered"] - answered
    finally:
        session.end(child, 30)
    rows = {}
    for tid, (name, run, slices, voluntary) in after.items():
        _, run0, slices0, voluntary0 = before.get(tid, (name, 0, 0, 0))
        key = "window" if tid == str(child.pid) else name
        row = rows.setdefault(key, [0, 0, 0])
        row[0] += run - run0
        row[1] += slices - slices0
        row[2] += voluntary - voluntary0
    return checks, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exchange", required=True)
    parser.add_argument("--programs", nargs="+", required=True)
    parser.add_argument("--mode", choices=("start", "typed", "open"), default="start")
    parser.add_argument("--interval-ms", type=int, default=500)
    parser.add_argument("--warm", type=float, default=2.0)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--pairs", type=int, default=1)
    options = parser.parse_args()
    options.program = options.programs[0]
    session = paired.Session(options)
    try:
        session.start_display()
        session.start_exchange()
        for round_number in range(options.pairs):
            turn = round_number % len(options.programs)
            for program in options.programs[turn:] + options.programs[:turn]:
                got = one_run(session, options, program)
                if got is None:
                    print("%d %s: the window did not open" % (round_number, program), flush=True)
                    continue
                checks, rows = got
                per, unit = (checks, "check") if checks > 0 else (options.seconds, "s")
                total = sum(row[0] for row in rows.values())
                parts = ["%s %.0f us, %.1f runs, %.1f voluntary" % (
                    name, row[0] / 1e3 / per, row[1] / per, row[2] / per)
                    for name, row in sorted(rows.items(), key=lambda item: -item[1][0])
                    if row[0] > 0 or row[1] > 0]
                print("%d %s: %d checks in %.0f s; all threads %.0f us a %s (%.4f %% of a core); "
                      "a %s: %s" % (round_number, program, checks, options.seconds,
                                    total / 1e3 / per, unit, total / 1e9 / options.seconds * 100,
                                    unit, "; ".join(parts) if parts else "nothing ran"),
                      flush=True)
    finally:
        session.close()


if __name__ == "__main__":
    main()
