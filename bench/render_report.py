#!/usr/bin/env python3
"""Writes docs/performance.md from the figures scripts/bench.sh collected.

    render_report.py RESULTS_DIR NOTES_FILE COMMANDS_FILE > docs/performance.md

RESULTS_DIR holds check.json and log-box.json (Google Benchmark), load-*.json (kelvaro-load),
paired.json (bench/paired.py), window.json (kelvaro-bench-window), program-idle-rss (bytes) and
machine.txt. A file that is missing (its run failed) leaves its rows out or "not measured".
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


def median(values):
    values = sorted(values)
    if not values:
        return None
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def good(run):
    return isinstance(run, dict) and "error" not in run and run.get("cpu_per_check_us", 0) > 0


def pairs_of(paired, kind, against="theirs"):
    """The pairs of one kind whose two runs both have figures: [(round, ours, other, ratio)];
    `against` is "theirs" (the Python loop) or "floor" (the C + libcurl loop)."""
    out = []
    for number, pair in enumerate((paired or {}).get(kind, []), start=1):
        ours, theirs = pair.get("ours"), pair.get(against)
        if good(ours) and good(theirs):
            out.append((number, ours, theirs, ours["cpu_per_check_us"] / theirs["cpu_per_check_us"]))
    return out


def failures_of(paired, kind):
    out = []
    for number, pair in enumerate((paired or {}).get(kind, []), start=1):
        for side, name in (("ours", "Kelvaro"), ("theirs", "Python"), ("floor", "C + libcurl")):
            run = pair.get(side)
            if side == "floor" and run is None:
                continue  # a session from before the floor ran
            if not good(run):
                out.append(f"round {number}, {name}: {(run or {}).get('error', 'no figures')}")
    return out


def ratio_summary(pairs):
    """"median R (range A-B) over N pairs", or None."""
    if not pairs:
        return None
    ratios = [r for _, _, _, r in pairs]
    return (median(ratios), min(ratios), max(ratios), len(ratios),
            median([o["cpu_per_check_us"] for _, o, _, _ in pairs]),
            median([t["cpu_per_check_us"] for _, _, t, _ in pairs]))


def verdict(ok):
    if ok is None:
        return "not measured"
    return "**met**" if ok else "**missed**"


def paired_section(w, paired):
    if not paired:
        return
    w("## Paired with the Python baseline and the C + libcurl floor")
    w("")
    w(f"`bench/paired.py`: one demo exchange (replies tagged) and one Xvfb display are started "
      f"first and run throughout; their CPU counts for no side. Then {paired['pairs']} rounds of "
      f"three runs each, one after the other, the order turned by one place every round (Kelvaro, "
      f"the baseline, the floor; then the baseline, the floor, Kelvaro; ...): first the check loop "
      f"(`kelvaro-load`, {paired['checks']} ticks at 1 ms), the Python baseline and the floor "
      f"(`kelvaro-floor-loop`: the check in C on libcurl alone, one kept-alive easy handle, the "
      f"program's request bytes, a hand-written scan for `invent`, one formatted line per check, "
      f"the baseline's schedule) at 1 ms for {fmt(paired['seconds'], 0)} s each; then the whole "
      f"program (the test build, pointed at the exchange) in its window on the display, driven as "
      f"a person would with xdotool (a click into the interval box, Ctrl+A, the interval typed, a "
      f"click on Start, after {fmt(paired['seconds'], 0)} s a click on Stop), and the baseline "
      f"and the floor at 1 ms for the same time. "
      "CPU is whole-process, user + system: the load tool, the baseline and the floor read their "
      "own (getrusage) over their polling; the program's is read from /proc/PID/stat just before "
      "Start and a second after Stop, and its checks are the requests the exchange answered in "
      "between; the X server's own drawing (Xvfb) counts for no side. The ratios are Kelvaro's "
      "CPU per check over the baseline's and over the floor's in the same round.")
    w("")
    for kind, title in (("check_loop", "The check loop"), ("window", "The program in its window")):
        w(f"### {title}, at 1 ms")
        w("")
        w("| round | Kelvaro CPU per check (us) | checks/s | Python CPU per check (us) | checks/s "
          "| C + libcurl CPU per check (us) | checks/s | ratio to Python | ratio to C + libcurl |")
        w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for number, pair in enumerate(paired.get(kind, []), start=1):
            ours, theirs, floor = pair.get("ours"), pair.get("theirs"), pair.get("floor")
            if not good(ours):
                continue

            def cells(run):
                if not good(run):
                    return "– | –", None
                return (f"{fmt(run['cpu_per_check_us'])} | {fmt(run['rate'])}",
                        ours["cpu_per_check_us"] / run["cpu_per_check_us"])

            python_cells, to_python = cells(theirs)
            floor_cells, to_floor = cells(floor)
            w(f"| {number} | {fmt(ours['cpu_per_check_us'])} | {fmt(ours['rate'])} | "
              f"{python_cells} | {floor_cells} | {fmt(to_python, 2)} | {fmt(to_floor, 2)} |")
        by_python = ratio_summary(pairs_of(paired, kind))
        by_floor = ratio_summary(pairs_of(paired, kind, "floor"))
        if by_python or by_floor:
            ours_median = (by_python or by_floor)[4]
            w(f"| median | {fmt(ours_median)} | | {fmt(by_python[5] if by_python else None)} | | "
              f"{fmt(by_floor[5] if by_floor else None)} | | "
              + (f"**{fmt(by_python[0], 2)}** (range {fmt(by_python[1], 2)} to "
                 f"{fmt(by_python[2], 2)})" if by_python else "–")
              + " | "
              + (f"**{fmt(by_floor[0], 2)}** (range {fmt(by_floor[1], 2)} to "
                 f"{fmt(by_floor[2], 2)})" if by_floor else "–")
              + " |")
        w("")
        failed = failures_of(paired, kind)
        if failed:
            w("Runs without figures: " + "; ".join(failed) + ".")
            w("")
    side = paired.get("side_by_side_500ms") or {}
    ours, theirs = side.get("ours") or {}, side.get("theirs") or {}
    floor = side.get("floor") or {}
    with_floor = bool(floor) and "error" not in floor
    w(f"### Side by side at 500 ms, {fmt(paired['minute_seconds'], 0)} s")
    w("")
    if "error" in ours or "error" in theirs or not ours or not theirs:
        w(f"Not measured: {ours.get('error') or theirs.get('error') or 'no figures'}.")
    else:
        w("The program in its window (the interval typed, Start clicked) and the baseline"
          + (" and the floor" if with_floor else "") + ", started together and run over the same "
          "time against the same exchange.")
        w("")

        def row(label, mine, python, c):
            w(f"| {label} | {mine} | {python} |" + (f" {c} |" if with_floor else ""))

        row("", "Kelvaro in its window", "Python baseline", "C + libcurl")
        row("---", "---:", "---:", "---:")
        row("checks", ours["checks"], theirs["checks"], floor.get("checks"))
        row("CPU (s)", fmt(ours["cpu_seconds"], 3),
            fmt(theirs["cpu_per_check_us"] * theirs["checks"] / 1e6, 3),
            fmt(floor.get("cpu_per_check_us", 0) * floor.get("checks", 0) / 1e6, 3))
        row("share of a core (%)", fmt(ours["cpu_share"] * 100, 3),
            fmt(theirs["cpu_share"] * 100, 3), fmt(floor.get("cpu_share", 0) * 100, 3))
        row("CPU per check (us)", fmt(ours["cpu_per_check_us"]), fmt(theirs["cpu_per_check_us"]),
            fmt(floor.get("cpu_per_check_us")))
        w("")
        w("The program's CPU comes from /proc in clock ticks (10 ms), a few per cent of a "
          "minute's total at this interval.")
    w("")
    w("### Reply to log line, and engine heaps")
    w("")
    w("The exchange (`--tag-replies`) answers its Nth inventory request with `{\"invent\":-N}` (a "
      "stock below zero: nothing rings, and each log line names its reply) and keeps, on "
      "CLOCK_MONOTONIC, the moment the reply's last byte was handed to the kernel. The log keeps "
      "the moment each line reached it on the same clock (`kelvaro-load`: its sink; "
      "`kelvaro-bench-window`: the log box's document signalling the insertion, on the window's "
      "thread; the baseline: its list of lines). Reply to log line is the difference, line by "
      "line; the kernel's loopback delivery and the client's whole handling of the reply are in it.")
    w("")
    w("| round | check loop p50 (us) | p99 (us) | heaps created per check | destroyed per check "
      "| Python p50 (us) | p99 (us) | C + libcurl p50 (us) | p99 (us) |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for number, pair in enumerate(paired.get("check_loop", []), start=1):
        o, t, f = pair.get("ours") or {}, pair.get("theirs") or {}, pair.get("floor") or {}
        if not good(o):
            continue
        w(f"| {number} | {fmt(o.get('written_to_line_p50_us'))} | "
          f"{fmt(o.get('written_to_line_p99_us'))} | {o['heaps_created'] / o['checks']:.3f} | "
          f"{o['heaps_destroyed'] / o['checks']:.3f} | "
          f"{fmt(t.get('written_to_line_p50_us')) if good(t) else '–'} | "
          f"{fmt(t.get('written_to_line_p99_us')) if good(t) else '–'} | "
          f"{fmt(f.get('written_to_line_p50_us')) if good(f) else '–'} | "
          f"{fmt(f.get('written_to_line_p99_us')) if good(f) else '–'} |")
    w("")


def main():
    directory, notes_file, commands_file = sys.argv[1:4]
    check = benchmarks(load(directory, "check.json"))
    box = benchmarks(load(directory, "log-box.json"))
    steady = load(directory, "load-1ms.json")
    long_run = load(directory, "load-100k.json")
    restock_default = load(directory, "restock-500ms.json")
    restock_fast = load(directory, "restock-1ms.json")
    window = load(directory, "window.json")
    paired = load(directory, "paired.json")
    if not isinstance(paired, dict):
        paired = None
    if not isinstance(window, dict):
        window = None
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
    for number, kind, against, bound, what in (
            ("1a", "window", "theirs", 0.5, "the whole program in its window (Xvfb, driven with "
             "xdotool) at 1 ms: CPU per check <= 0.5 x the Python loop's, paired"),
            ("1a", "window", "floor", 2.5, "the same: CPU per check <= 2.5 x the C + libcurl "
             "loop's, paired"),
            ("1b", "check_loop", "theirs", 0.5, "the check loop alone (`kelvaro-load`) at 1 ms: "
             "CPU per check <= 0.5 x the Python loop's, paired"),
            ("1b", "check_loop", "floor", 2.0, "the same: CPU per check <= 2 x the C + libcurl "
             "loop's, paired")):
        summary = ratio_summary(pairs_of(paired, kind, against))
        if summary:
            r, low, high, n, ours, theirs = summary
            w(f"| {number} | {what} | median ratio {fmt(r, 2)} (range {fmt(low, 2)} to "
              f"{fmt(high, 2)}) over {n} pairs; median CPU per check {fmt(ours)} us against "
              f"{fmt(theirs)} us | {verdict(r <= bound)} |")
        else:
            w(f"| {number} | {what} | – | not measured |")
    side = (paired or {}).get("side_by_side_500ms") or {}
    ours, theirs = side.get("ours"), side.get("theirs")
    what = (f"the program in its window at 500 ms for {fmt((paired or {}).get('minute_seconds'), 0)} "
            "s uses no more CPU than the Python loop at 500 ms over the same time, side by side")
    if isinstance(ours, dict) and "error" not in ours and isinstance(theirs, dict) and \
            "error" not in theirs:
        w(f"| 1c | {what} | {fmt(ours['cpu_share'] * 100, 3)} % of a core ({ours['checks']} "
          f"checks, {fmt(ours['cpu_seconds'], 2)} s of CPU) against {fmt(theirs['cpu_share'] * 100, 3)} "
          f"% ({theirs['checks']} checks) | {verdict(ours['cpu_share'] <= theirs['cpu_share'])} |")
    else:
        w(f"| 1c | {what} | – | not measured |")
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
    loops = [o for p in (paired or {}).get("check_loop", []) for o in [p.get("ours")] if good(o)]
    window_heaps = window if isinstance(window, dict) and window.get("lines") else None
    if loops:
        created = median([o["heaps_created"] / o["checks"] for o in loops])
        destroyed = median([o["heaps_destroyed"] / o["checks"] for o in loops])
        text = (f"check loop, median of {len(loops)} runs of {fmt(median([o['checks'] for o in loops]), 0)} "
                f"checks: {created:.2f} created and {destroyed:.2f} destroyed per check")
        ok = round(created, 2) == 0 and round(destroyed, 2) == 0
        if window_heaps:
            wc = window_heaps["heaps_created"] / window_heaps["lines"]
            wd = window_heaps["heaps_destroyed"] / window_heaps["lines"]
            text += (f"; in the window ({window_heaps['lines']} checks): {wc:.2f} and {wd:.2f}")
            ok = ok and round(wc, 2) == 0 and round(wd, 2) == 0
        w(f"| 6 | no engine heap created per check once warm: heaps created and destroyed per "
          f"check over 10 000 checks (goal 0.00) | {text} | {verdict(ok)} |")
    else:
        w("| 6 | heaps created and destroyed per check over 10 000 checks (goal 0.00) | – | "
          "not measured |")
    tagged = [o for o in loops if o.get("matched_lines")]
    in_window = window if isinstance(window, dict) and window.get("matched_lines") else None
    if tagged or in_window:
        parts = []
        ok = True
        if in_window:
            parts.append(f"in the window: {fmt(in_window['written_to_line_p50_us'])} us "
                         f"(p99 {fmt(in_window['written_to_line_p99_us'])} us, "
                         f"{in_window['matched_lines']} lines)")
            ok = ok and in_window["written_to_line_p50_us"] <= 100
        if tagged:
            p50s = [o["written_to_line_p50_us"] for o in tagged]
            parts.append(f"check loop: median p50 {fmt(median(p50s))} us (range {fmt(min(p50s))} "
                         f"to {fmt(max(p50s))}, {len(tagged)} runs)")
            ok = ok and median(p50s) <= 100
        for side, name in (("theirs", "the Python loop"), ("floor", "the C + libcurl loop")):
            others = [p[side]["written_to_line_p50_us"] for p in (paired or {}).get("check_loop", [])
                      if good(p.get(side)) and p[side].get("matched_lines")]
            if others:
                parts.append(f"{name}: median p50 {fmt(median(others))} us")
        w(f"| 7 | reply to log line, p50 <= 100 us at a 1 ms interval (from the exchange writing "
          f"the reply to the line reaching the log) | {'; '.join(parts)} | "
          f"{verdict(ok and (in_window is not None) and bool(tagged))} |")
    else:
        w("| 7 | reply to log line, p50 <= 100 us at a 1 ms interval | – | not measured |")
    if tagged:
        p50 = median([o["written_to_line_p50_us"] for o in tagged])
        w(f"| 7b | reply to log line in the check loop (`kelvaro-load`), p50 <= 60 us at 1 ms | "
          f"median p50 {fmt(p50)} us over {len(tagged)} runs | {verdict(p50 <= 60)} |")
    else:
        w("| 7b | reply to log line in the check loop, p50 <= 60 us at 1 ms | – | not measured |")
    w("")

    # ---- Inside one check ----
    w("## Inside one check")
    w("")
    w("`kelvaro-bench-check`, one thread, one piece at a time (Google Benchmark; wall and CPU time "
      "of the calling thread).")
    w("")
    if not check:
        w("Not measured (the benchmark's run failed).")
        w("")
    w("| piece | wall (us) | CPU (us) |" if check else "")
    w("|---|---:|---:|" if check else "")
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
    w("| log-box append (offscreen, shown) | wall (us) |" if box else "")
    w("|---|---:|" if box else "")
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
        if base:
            w("| | kelvaro | Python baseline | ratio |")
            w("|---|---:|---:|---:|")
        else:
            w("| | kelvaro |")
            w("|---|---:|")
        rows = [
            ("checks done", "checks", 0, 1),
            ("run time, to the last line (s)", "seconds", 2, 1),
            ("checks per second", "rate", 1, 1),
            ("CPU per check (us)", "cpu_per_check_us", 1, 1),
            ("Send returned to log line, p50 (us)", "latency_p50_us", 1, 1),
            ("Send returned to log line, p99 (us)", "latency_p99_us", 1, 1),
            ("peak threads alive (workers)", "peak_threads", 0, 1),
            ("RSS at start (MiB)", "rss_start", 1, MIB),
            ("RSS at end (MiB)", "rss_end", 1, MIB),
            ("log bytes (MiB)", "log_bytes", 2, MIB),
        ]
        for label, key, digits, div in rows:
            ours = o[key] / div
            theirs = base[key] / div if base else None
            r = ours / theirs if theirs else None
            if base:
                w(f"| {label} | {fmt(ours, digits)} | {fmt(theirs, digits)} | {fmt(r, 2)} |")
            else:
                w(f"| {label} | {fmt(ours, digits)} |")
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
      "demo exchange with a log sink in place of the window. \"Send returned to log line\" is "
      "timed inside the process, from the request object's `Send` returning to the line reaching "
      "the sink; the paired runs below time the reply from the exchange's side.")
    w("")
    load_table(steady, f"1 ms interval for {fmt(steady['planned_seconds'], 0) if steady else '–'} s")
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
    paired_section(w, paired)
    if window:
        w(f"### The program itself, in a window ({window.get('platform', 'offscreen')})")
        w("")
        w(f"`kelvaro-bench-window`: the real start-up, window, timer, workers and log box. Idle "
          f"window RSS {fmt(window['idle_rss'] / MIB)} MiB (in the benchmark process); the shipped "
          f"program idle: {fmt(int(program_idle) / MIB) if isinstance(program_idle, (int, float)) else '–'} MiB.")
        if window.get("seconds"):
            w(f"Polling into the window at {window['interval_ms']} ms for {fmt(window['seconds'])} s: "
              f"{window['lines']} lines, {fmt(window['rate'])} checks/s, CPU {fmt(window['cpu_per_check_us'])} us "
              f"per check (the window's painting included), exit {fmt(window['exit_ms'])} ms after "
              f"Stop, RSS {fmt(window['idle_rss'] / MIB)} -> {fmt(window['rss_end'] / MIB)} MiB.")
        if window.get("matched_lines"):
            w(f"Reply to log line (the exchange writing the reply to the line's insertion into the "
              f"log box's document): p50 {fmt(window['written_to_line_p50_us'])} us, p99 "
              f"{fmt(window['written_to_line_p99_us'])} us over {window['matched_lines']} of "
              f"{window['tagged_lines']} lines. Engine heaps: {window.get('heaps_created')} created, "
              f"{window.get('heaps_destroyed')} destroyed.")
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
