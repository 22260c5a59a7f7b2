#!/usr/bin/env python3
"""Writes docs/performance.md from the figures scripts/bench.sh collected.

    render_report.py RESULTS_DIR NOTES_FILE COMMANDS_FILE > docs/performance.md

RESULTS_DIR holds check.json and log-box.json (Google Benchmark), load-*.json (kelvaro-load),
window.json (kelvaro-bench-window), program-idle-rss (bytes) and machine.txt.
"""

import json
import os
import sys

MIB = 1024.0 * 1024.0


def load(directory, name):
    path = os.path.join(directory, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        text = f.read().strip()
    if not text:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return text


def benchmarks(report):
    """name -> (real microseconds, cpu microseconds)"""
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    out = {}
    medians = {}
    for b in (report or {}).get("benchmarks", []):
        unit = scale.get(b.get("time_unit", "ns"), 1e-3)
        name = b.get("run_name", b["name"]).split("/iterations:")[0].split("/repeats:")[0]
        figures = (b["real_time"] * unit, b["cpu_time"] * unit)
        if b.get("run_type", "iteration") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = figures
        else:
            out.setdefault(name, figures)
    out.update(medians)  # repeated benchmarks: their median
    return out


def fmt(value, digits=1):
    if value is None:
        return "–"
    return f"{value:,.{digits}f}"


def verdict(ok):
    if ok is None:
        return "not measured"
    return "**met**" if ok else "**missed**"


def main():
    directory, notes_file, commands_file = sys.argv[1:4]
    check = benchmarks(load(directory, "check.json"))
    box = benchmarks(load(directory, "log-box.json"))
    steady = load(directory, "load-1ms.json")
    long_run = load(directory, "load-100k.json")
    restock_default = load(directory, "restock-500ms.json")
    restock_fast = load(directory, "restock-1ms.json")
    window = load(directory, "window.json")
    program_idle = load(directory, "program-idle-rss")
    machine = load(directory, "machine.txt")

    out = []
    w = out.append
    w("# Performance")
    w("")
    w("Figures from the last run of `scripts/bench.sh` (a Release build, loopback only). The "
      "script rewrites this file; the analysis at the end comes from `bench/performance_notes.md`.")
    w("")
    w("## Machine")
    w("")
    w("```")
    w(str(machine).strip() if machine else "unknown")
    w("```")
    w("")

    # ---- Targets ----
    w("## Targets")
    w("")
    w("| # | target | measured | |")
    w("|---|---|---|---|")
    ratio = None
    if steady and steady.get("baseline"):
        ours = steady["ours"]["cpu_per_check_us"]
        theirs = steady["baseline"]["cpu_per_check_us"]
        ratio = ours / theirs if theirs else None
        w(f"| 1 | CPU per check <= the Python baseline's (aim: half) | {fmt(ours)} us against "
          f"{fmt(theirs)} us, ratio {fmt(ratio, 2)} | {verdict(ratio is not None and ratio <= 1)} |")
    else:
        w("| 1 | CPU per check <= the Python baseline's | – | not measured |")
    if steady:
        o = steady["ours"]
        ticks = steady["ticks"]
        planned = steady["planned_seconds"]
        logged = o["checks"] == ticks and steady["malformed"] == 0
        near = o["peak_threads"] <= max(10.0, 3.0 * steady["expected_alive"])
        ended = steady["drain_ms"] <= 1000
        # The rate over the whole run, to the last line; the slowest second is shown beside it.
        fast = (not steady["stopped_early"]) and steady["tick_seconds"] >= planned * 0.98 and \
            o["rate"] >= 900
        ok = fast and logged and near and ended
        w(f"| 2 | at 1 ms, >= 900 checks/s for {fmt(planned, 0)} s, every check logged, threads "
          f"near rate x duration, all ended soon after Stop | {fmt(o['rate'])} checks/s over "
          f"{fmt(steady['tick_seconds'])} s of ticks{' (stopped early: ' + str(steady['max_alive']) + ' workers alive)' if steady['stopped_early'] else ''}, "
          f"slowest second {fmt(steady['min_second_rate'], 0)}; {o['checks']} lines for {ticks} ticks; "
          f"peak {fmt(o['peak_threads'], 0)} workers alive against {fmt(steady['expected_alive'], 2)} "
          f"expected; all ended {fmt(steady['drain_ms'])} ms after the last tick | {verdict(ok)} |")
    a = box.get("BM_LogBoxAppend/1000")
    b = box.get("BM_LogBoxAppend/1000000")
    if a and b:
        r = b[0] / a[0]
        w(f"| 3 | log-box append at 10^6 lines <= 2 x at 10^3 | {fmt(b[0])} us against {fmt(a[0])} us, "
          f"ratio {fmt(r, 2)} | {verdict(r <= 2)} |")
    if long_run:
        o = long_run["ours"]
        growth = o["rss_end"] - o["rss_start"]
        r = growth / o["log_bytes"] if o["log_bytes"] else None
        # Per check: from the end of the first tenth of the ticks (start-up allocations made once,
        # such as the first threads' malloc arenas and the kept connection, are behind it).
        warm_growth = o["rss_end"] - long_run["rss_warm"]
        warm_bytes = long_run["log_bytes_after_warm"]
        rw = warm_growth / warm_bytes if warm_bytes and not long_run["stopped_early"] else None
        idle = int(program_idle) if isinstance(program_idle, (int, float)) else None
        idle_ok = idle is not None and idle < 80 * MIB
        w(f"| 4 | RSS growth <= 2 x the log bytes over 100 000 checks (no leak per check); idle "
          f"window RSS < 80 MiB | {o['checks']} checks{' (stopped early)' if long_run['stopped_early'] else ''}: "
          + (f"after the first tenth {fmt(warm_growth / MIB, 2)} MiB for {fmt(warm_bytes / MIB, 2)} MiB of "
             f"log lines, {fmt(rw, 2)} x" if rw is not None else "the run did not get far enough for a "
             "figure per check")
          + f"; from the process start {fmt(o['rss_start'] / MIB)} -> "
          f"{fmt(o['rss_end'] / MIB)} MiB for {fmt(o['log_bytes'] / MIB, 2)} MiB, {fmt(r, 2)} x; idle "
          f"window {fmt(idle / MIB if idle else None)} MiB | "
          f"{verdict(rw is not None and rw <= 2 and idle_ok)} |")
    for label, run in (("500 ms", restock_default), ("1 ms", restock_fast)):
        if run and run.get("restocks_alarmed"):
            over = run["restock_worst_over_bound_ms"]
            ok = over <= 0 and run["restocks_alarmed"] == run["restocks"]
            w(f"| 5 | restock to alarm <= interval + reply + 5 ms, at {label} | "
              f"{run['restocks_alarmed']} of {run['restocks']} restocks alarmed; mean "
              f"{fmt(run['restock_mean_ms'], 2)} ms, worst {fmt(run['restock_worst_ms'], 2)} ms, worst "
              f"against its bound {over:+.2f} ms | {verdict(ok)} |")
    w("")

    # ---- Inside one check ----
    w("## Inside one check")
    w("")
    w("`kelvaro-bench-check`, one thread, one piece at a time (Google Benchmark; wall and CPU time "
      "of the calling thread).")
    w("")
    w("| piece | wall (us) | CPU (us) |")
    w("|---|---:|---:|")
    names = [
        ("BM_ScriptControlBare", "a bare script control (engine heap only), made and released"),
        ("BM_JsonDocumentConstruction", "JsonDocument construction: a control with the library loaded, and its release"),
        ("BM_ParseGetMemberToJson", "Parse + GetMember + ToJson of {\"invent\":5}"),
        ("BM_WebRequest", "WebRequest of the form against the demo exchange (loopback)"),
        ("BM_TimestampToText", "CurrentTimestamp + TimestampToText"),
        ("BM_AlarmStart", "starting the alarm (SDL dummy driver), to the mixer"),
        ("BM_RunInventoryCheck", "one whole RunInventoryCheck with a log sink"),
    ]
    for key, label in names:
        if key in check:
            wall, cpu = check[key]
            w(f"| {label} | {fmt(wall)} | {fmt(cpu)} |")
    w("")
    w("| log-box append (offscreen, shown) | wall (us) |")
    w("|---|---:|")
    for key, label in (("BM_LogBoxAppend/1000", "append, 10^3 lines"),
                       ("BM_LogBoxAppend/1000000", "append, 10^6 lines"),
                       ("BM_LogBoxAppendPaint/1000", "append and repaint, 10^3 lines"),
                       ("BM_LogBoxAppendPaint/1000000", "append and repaint, 10^6 lines")):
        if key in box:
            w(f"| {label} | {fmt(box[key][0])} |")
    w("")

    # ---- Whole process ----
    def load_table(run, title):
        if not run:
            return
        o = run["ours"]
        base = run.get("baseline")
        w(f"### {title}")
        w("")
        w("| | kelvaro | Python baseline | ratio |")
        w("|---|---:|---:|---:|")
        rows = [
            ("checks done", "checks", 0, 1),
            ("run time, to the last line (s)", "seconds", 2, 1),
            ("checks per second", "rate", 1, 1),
            ("CPU per check (us)", "cpu_per_check_us", 1, 1),
            ("reply to log line, p50 (us)", "latency_p50_us", 1, 1),
            ("reply to log line, p99 (us)", "latency_p99_us", 1, 1),
            ("peak threads alive (workers)", "peak_threads", 0, 1),
            ("RSS at start (MiB)", "rss_start", 1, MIB),
            ("RSS at end (MiB)", "rss_end", 1, MIB),
            ("log bytes (MiB)", "log_bytes", 2, MIB),
        ]
        for label, key, digits, div in rows:
            ours = o[key] / div
            theirs = base[key] / div if base else None
            r = ours / theirs if theirs else None
            w(f"| {label} | {fmt(ours, digits)} | {fmt(theirs, digits)} | {fmt(r, 2)} |")
        w("")
        w(f"Ticks {run['ticks']} (lost {run['lost_ticks']}), lines {o['checks']} (empty stock "
          f"{run['empty_stock']}, malformed {run['malformed']}), requests at the exchange "
          f"{run['exchange_requests']}; slowest whole second {fmt(run['min_second_rate'], 0)} checks; "
          f"mean check {fmt(run['mean_check_ms'], 3)} ms, so {fmt(run['expected_alive'], 2)} workers "
          f"expected alive; peak process threads {run['peak_process_threads']}; all workers ended "
          f"{fmt(run['drain_ms'])} ms after the last tick"
          + (f"; RSS after the first tenth of the ticks {fmt(run['rss_warm'] / MIB)} MiB."
             if not run["stopped_early"] else "."))
        if run["stopped_early"]:
            w("")
            w(f"**Stopped early**: {run['max_alive']} workers were alive at once, the checks could "
              "not keep up with the ticks.")
        w("")

    w("## Whole process")
    w("")
    w("`kelvaro-load`: a tick loop starts one detached worker per tick with the program's "
      "`StartWorkerThread` + `InventoryWorker`; each runs the real `RunInventoryCheck` against the "
      "demo exchange with a log sink in place of the window. The Python baseline "
      "(`bench/baseline.py`, urllib + json, one check after another) runs afterwards in the same "
      "invocation against the same exchange.")
    w("")
    load_table(steady, "1 ms interval, with the baseline")
    load_table(long_run, "100 000 ticks at 1 ms (memory)")
    for title, run in (("Restocks at the 500 ms default", restock_default),
                       ("Restocks at 1 ms", restock_fast)):
        if run:
            w(f"### {title}")
            w("")
            w(f"{run['restocks']} restocks, {run['restocks_alarmed']} alarmed, {run['alarms']} alarms "
              f"in all; restock to alarm mean {fmt(run['restock_mean_ms'], 2)} ms, worst "
              f"{fmt(run['restock_worst_ms'], 2)} ms; the worst against interval + its reply + 5 ms: "
              f"{run['restock_worst_over_bound_ms']:+.2f} ms.")
            w("")
    if window:
        w("### The program itself, offscreen")
        w("")
        w(f"`kelvaro-bench-window`: the real start-up, window, timer, workers and log box. Idle "
          f"window RSS {fmt(window['idle_rss'] / MIB)} MiB (in the benchmark process); the shipped "
          f"program idle: {fmt(int(program_idle) / MIB) if isinstance(program_idle, (int, float)) else '–'} MiB.")
        if window.get("seconds"):
            w(f"Polling into the window at {window['interval_ms']} ms for {fmt(window['seconds'])} s: "
              f"{window['lines']} lines, {fmt(window['rate'])} checks/s, CPU {fmt(window['cpu_per_check_us'])} us "
              f"per check (the window's painting included), exit {fmt(window['exit_ms'])} ms after "
              f"Stop, RSS {fmt(window['idle_rss'] / MIB)} -> {fmt(window['rss_end'] / MIB)} MiB.")
        w("")

    w("## Reproducing")
    w("")
    w("```sh")
    w("scripts/bench.sh   # all of what follows, then this file is written again")
    w("")
    w("# one by one:")
    with open(commands_file) as f:
        w(f.read().strip())
    w("```")
    w("")
    with open(notes_file) as f:
        w(f.read().strip())
    w("")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
