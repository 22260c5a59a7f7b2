#!/usr/bin/env python3
"""Kelvaro beside the Python baseline, taking turns, against one exchange started beforehand.

    paired.py --exchange BIN --load BIN --program BIN --window-bench BIN --baseline PATH
              --floor BIN --python PATH --json PATH [--pairs 5] [--checks 10000] [--seconds 10]
              [--minute-seconds 60] [--minute-pairs 1]

One demo exchange (tagging its replies) runs for the whole session on 127.0.0.1, and one Xvfb
display; neither's CPU counts for any side. Then, in rounds, three runs each time, one after
the other, the order turned by one place every round (Kelvaro, the baseline, the floor; then the
baseline, the floor, Kelvaro; ...):

  check loop   kelvaro-load --checks N at 1 ms; the baseline at 1 ms for S seconds; the floor
               (kelvaro-floor-loop, the check in C on libcurl alone, one kept-alive handle) at
               1 ms for S seconds
  window       the whole program (the test build, pointed at the exchange) in its window on the
               display, driven as a person would: click into the interval box, select its text,
               type the interval, click Start; after S seconds click Stop. Beside it: the
               baseline and the floor at 1 ms for S seconds.

CPU is whole-process, user + system: the load tool, the baseline and the floor read their own (getrusage)
over their polling; the program's is read from /proc/PID/stat just before Start and a second
after Stop (its last checks end within milliseconds), and its checks are the requests the exchange answered in
between. Then, side by side over the same time: the program at 500 ms, the baseline and the floor
at 500 ms, all started together, --minute-pairs times (the report shows the round of the median
ratio of the program's share of a core to the baseline's; every round is kept in the JSON). Last,
kelvaro-bench-window in a window on the same display at 1 ms, for the time from a reply's writing
to its line in the log box.

Every child has a time limit; a program that does not start or whose window does not open is
recorded as a failed run, and the session goes on. Writes everything as JSON.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
LIB_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts", "lib.sh")
PR_SET_PDEATHSIG = 1

# Places in the window's client area (the main window's own layout).
INTERVAL_BOX = (8 + 20, 192 + 12)
START_BUTTON = (102 + 44, 186 + 20)
STOP_BUTTON = (195 + 44, 186 + 20)


SESSION_PID = os.getpid()


def die_with_parent():
    """In a child before exec: end when the session ends, however it ends (SIGKILL, which even a
    stopped child takes), in a process group of its own so that what it starts ends with it."""
    try:
        os.setpgid(0, 0)
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass
    if os.getppid() != SESSION_PID:  # the session ended before the signal was asked for
        os._exit(1)


class Session:
    def __init__(self, options):
        self.options = options
        self.children = []
        self.work = tempfile.mkdtemp(prefix="kelvaro-paired-")
        self.environment = dict(os.environ)
        self.windowless = 0  # runs whose window did not open; after two, no more are tried

    # ---- children ----

    def spawn(self, argv, **kwargs):
        child = subprocess.Popen(argv, preexec_fn=die_with_parent, **kwargs)
        self.children.append(child)
        return child

    def end(self, child, grace=10.0):
        """SIGTERM, then SIGKILL after `grace` seconds; the exit status, or None if killed."""
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(grace)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait(5)
                return None
        return child.returncode

    def close(self):
        for child in reversed(self.children):
            if child.poll() is None:
                self.end(child, 5.0)
        shutil.rmtree(self.work, ignore_errors=True)

    def wait_for(self, limit, done):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if done():
                return True
            time.sleep(0.05)
        return done()

    # ---- the display and the exchange ----

    def start_display(self):
        for tool in ("Xvfb", "xdotool"):
            if shutil.which(tool) is None:
                raise RuntimeError(tool + " is missing (scripts/install-deps.sh installs it)")
        read, write = os.pipe()
        # -noreset: a server that resets as its last client leaves drops a window just starting.
        display = self.spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24",
                              "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        end = time.monotonic() + 10
        os.set_blocking(read, False)
        while time.monotonic() < end and not number.endswith(b"\n"):
            try:
                got = os.read(read, 64)
            except BlockingIOError:
                got = None
            if got == b"" or display.poll() is not None:
                break
            if got:
                number += got
            else:
                time.sleep(0.05)
        os.close(read)
        if not number.strip().isdigit():
            raise RuntimeError("Xvfb did not start")
        self.environment["DISPLAY"] = ":" + number.strip().decode()
        self.environment.pop("WAYLAND_DISPLAY", None)

    def start_exchange(self):
        out_path = os.path.join(self.work, "exchange.out")
        with open(out_path, "w") as out:
            self.exchange = self.spawn([self.options.exchange, "--port", "0", "--tag-replies",
                                        "--exit-with-parent"], stdout=out, stderr=subprocess.STDOUT)
        # The scripts' own wait for the exchange's first line, so that one reader of it serves all.
        try:
            waited = subprocess.run(
                ["bash", "-c", '. "$0" && wait_for_listening "$1" 10 "$2"', LIB_SH, out_path,
                 str(self.exchange.pid)],
                stdout=subprocess.PIPE, timeout=20)
        except subprocess.TimeoutExpired:
            waited = None
        address = waited.stdout.decode().strip() if waited and waited.returncode == 0 else ""
        if not address:
            raise RuntimeError("the demo exchange did not start")
        self.centre = "http://" + address
        self.url = self.centre + "/exchangecenter/orderCheckInventory.jhtml"

    def exchange_stats(self):
        with urllib.request.urlopen(self.centre + "/demo/stats", timeout=10) as response:
            return json.loads(response.read())

    def drain_reply_times(self):
        with urllib.request.urlopen(self.centre + "/demo/reply-times", timeout=10) as response:
            response.read()

    # ---- the runs ----

    def run_json(self, argv, limit, env=None):
        """Runs a tool that prints (or writes) JSON; its figures, or {"error": ...}."""
        try:
            done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=limit, env=env, preexec_fn=die_with_parent)
        except subprocess.TimeoutExpired:
            return {"error": "no result within %.0f s" % limit}
        if done.returncode != 0:
            return {"error": "exit status %d: %s" % (done.returncode,
                                                     done.stderr.decode(errors="replace")[-400:])}
        return done

    def baseline(self, interval_ms, seconds):
        done = self.run_json([self.options.python, self.options.baseline, "--url", self.url,
                              "--interval-ms", str(interval_ms), "--seconds", str(seconds),
                              "--reply-times"], seconds + 60)
        if isinstance(done, dict):
            return done
        lines = done.stdout.decode().strip().splitlines()
        return json.loads(lines[-1]) if lines else {"error": "no figures"}

    def floor(self, interval_ms, seconds):
        done = self.run_json([self.options.floor, "--url", self.url, "--interval-ms",
                              str(interval_ms), "--seconds", str(seconds), "--reply-times"],
                             seconds + 60)
        if isinstance(done, dict):
            return done
        lines = done.stdout.decode().strip().splitlines()
        return json.loads(lines[-1]) if lines else {"error": "no figures"}

    def check_loop(self, checks):
        out = os.path.join(self.work, "load.json")
        done = self.run_json([self.options.load, "--centre", self.centre, "--interval-ms", "1",
                              "--checks", str(checks), "--json", out], checks * 0.003 + 120)
        if isinstance(done, dict):
            return done
        with open(out) as f:
            run = json.load(f)
        figures = dict(run["ours"])
        for key in ("ticks", "lost_ticks", "stopped_early", "tagged_lines", "matched_lines",
                    "written_to_line_p50_us", "written_to_line_p99_us", "heaps_created",
                    "heaps_destroyed"):
            figures[key] = run.get(key)
        return figures

    def xdotool(self, *args):
        try:
            subprocess.run(["xdotool"] + [str(a) for a in args], env=self.environment,
                           timeout=15, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           preexec_fn=die_with_parent)
        except subprocess.TimeoutExpired:
            pass  # what it did not do shows in the figures (no checks, or the wrong rate)

    def open_program(self):
        """Starts the program on the display; (child, window id), or (child, None)."""
        env = dict(self.environment)
        env.update({"KELVARO_TEST_EXCHANGE_CENTRE": self.centre, "SDL_AUDIODRIVER": "dummy",
                    "QT_QPA_PLATFORM": "xcb"})
        log = open(os.path.join(self.work, "program.out"), "w")
        child = self.spawn([self.options.program], env=env, stdout=log, stderr=subprocess.STDOUT)
        found = []

        def window():
            if child.poll() is not None:
                return True
            got = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kelvaro By"],
                                 env=self.environment, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, timeout=10)
            ids = got.stdout.decode().split()
            if ids:
                found.append(ids[0])
            return bool(ids)

        self.wait_for(30, window)
        if child.poll() is not None or not found:
            return child, None
        time.sleep(0.3)  # let it settle on the display
        return child, found[0]

    def type_interval(self, window, interval_ms):
        self.xdotool("windowfocus", window)
        self.xdotool("mousemove", "--window", window, *INTERVAL_BOX, "click", "1")
        self.xdotool("key", "--clearmodifiers", "ctrl+a")
        self.xdotool("type", "--delay", "30", str(interval_ms))

    def program_cpu_seconds(self, child):
        with open("/proc/%d/stat" % child.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # Fields 14 and 15 (utime, stime) count every thread the process has had.
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def program(self, interval_ms, seconds, beside=None):
        """The program in its window for `seconds` at `interval_ms`; `beside` starts, with Start,
        the runs side by side with it and gives {name: a function that waits for its figures}.
        Returns the program's figures and {name: figures} of those runs."""
        if self.windowless >= 2:
            return {"error": "not run: the program's window did not open twice before"}, {}
        child, window = self.open_program()
        if window is None:
            self.windowless += 1
            ended = child.poll()
            self.end(child)
            with open(os.path.join(self.work, "program.out")) as f:
                said = f.read()[-400:].strip()
            how = ("it ended with status %d" % ended if ended is not None
                   else "none within 30 s")
            return {"error": "the program's window did not open (%s)%s" % (
                how, ": " + said if said else "")}, {}
        figures, theirs = {"error": "the run did not finish"}, {}
        try:
            self.type_interval(window, interval_ms)
            self.drain_reply_times()
            requests = self.exchange_stats()["answered"]
            cpu = self.program_cpu_seconds(child)
            companions = beside() if beside else {}
            start = time.monotonic()
            self.xdotool("mousemove", "--window", window, *START_BUTTON, "click", "1")
            time.sleep(seconds)
            self.xdotool("mousemove", "--window", window, *STOP_BUTTON, "click", "1")
            stop = time.monotonic()
            # Once Stop has taken, the checks already started end on their own, within
            # milliseconds; the window then idles.
            time.sleep(1.0)
            cpu = self.program_cpu_seconds(child) - cpu
            measured = time.monotonic() - start  # the time the CPU figure spans
            theirs = {name: wait() for name, wait in companions.items()}
            checks = self.exchange_stats()["answered"] - requests
            for run in theirs.values():
                checks -= run.get("checks", 0)  # the requests of the runs side by side
            elapsed = stop - start
            figures = {"checks": checks, "seconds": elapsed,
                       "rate": checks / elapsed if elapsed > 0 else 0,
                       "cpu_seconds": cpu, "cpu_share": cpu / measured,
                       "cpu_per_check_us": cpu * 1e6 / checks if checks > 0 else 0}
            # A box that did not take the typed interval polls at its 500 ms.
            if interval_ms < 100 and figures["rate"] < 100:
                figures["error"] = "the interval typed did not take (%.1f checks/s)" % (
                    figures["rate"])
            if checks <= 0:
                figures["error"] = "no checks after Start"
        except (OSError, ValueError, KeyError) as error:
            figures = {"error": "the run failed: %s" % error}
        finally:
            status = self.end(child, 30)
        figures["exit_status"] = status
        return figures, theirs

    def baseline_beside(self, interval_ms, seconds):
        """Starts the baseline now; returns a function that waits for its figures."""
        return self.run_beside([self.options.python, self.options.baseline, "--url", self.url,
                                "--interval-ms", str(interval_ms), "--seconds", str(seconds)],
                               seconds)

    def floor_beside(self, interval_ms, seconds):
        """Starts the floor now; returns a function that waits for its figures."""
        return self.run_beside([self.options.floor, "--url", self.url, "--interval-ms",
                                str(interval_ms), "--seconds", str(seconds)], seconds)

    def run_beside(self, argv, seconds):
        child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 preexec_fn=die_with_parent)
        self.children.append(child)

        def figures():
            try:
                out, _ = child.communicate(timeout=seconds + 60)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait(5)
                return {"error": "no result"}
            lines = out.decode().strip().splitlines()
            if child.returncode != 0 or not lines:
                return {"error": "exit status %d" % child.returncode}
            result = json.loads(lines[-1])
            result["cpu_share"] = result["cpu_per_check_us"] * result["checks"] / 1e6 / max(
                result["seconds"], 1e-9)
            return result

        return figures

    def window_bench(self, seconds, json_out):
        env = dict(self.environment)
        env.update({"QT_QPA_PLATFORM": "xcb", "SDL_AUDIODRIVER": "dummy"})
        done = self.run_json([self.options.window_bench, "--idle-seconds", "3", "--interval-ms",
                              "1", "--seconds", str(seconds), "--centre", self.centre, "--json",
                              json_out], seconds + 120, env=env)
        if isinstance(done, dict):
            return done
        with open(json_out) as f:
            return json.load(f)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--exchange", "--load", "--program", "--window-bench", "--baseline", "--floor",
                 "--json"):
        parser.add_argument(name, required=True)
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--checks", type=int, default=10000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--minute-seconds", type=float, default=60.0)
    parser.add_argument("--minute-pairs", type=int, default=1,
                        help="side-by-side runs at 500 ms; the report takes the median pair")
    parser.add_argument("--window-json", help="where kelvaro-bench-window writes its figures")
    options = parser.parse_args()

    session = Session(options)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    result = {"pairs": options.pairs, "checks": options.checks, "seconds": options.seconds,
              "minute_seconds": options.minute_seconds, "check_loop": [], "window": []}
    try:
        session.start_display()
        session.start_exchange()
        sides = ("ours", "theirs", "floor")
        for round_number in range(options.pairs):
            turn = round_number % len(sides)
            order = sides[turn:] + sides[:turn]
            pair = {}
            for side in order:
                if side == "ours":
                    pair["ours"] = session.check_loop(options.checks)
                elif side == "theirs":
                    pair["theirs"] = session.baseline(1, options.seconds)
                else:
                    pair["floor"] = session.floor(1, options.seconds)
                print("paired: round %d check loop %s: %s" % (
                    round_number + 1, side, pair[side].get("cpu_per_check_us",
                                                           pair[side].get("error"))), flush=True)
            result["check_loop"].append(pair)
            pair = {}
            for side in order:
                if side == "ours":
                    pair["ours"], _ = session.program(1, options.seconds)
                elif side == "theirs":
                    pair["theirs"] = session.baseline(1, options.seconds)
                else:
                    pair["floor"] = session.floor(1, options.seconds)
                print("paired: round %d window %s: %s" % (
                    round_number + 1, side, pair[side].get("error",
                                                           pair[side].get("cpu_per_check_us"))),
                      flush=True)
            result["window"].append(pair)

        minutes = []
        for _ in range(max(1, options.minute_pairs)):
            ours, beside = session.program(
                500, options.minute_seconds,
                beside=lambda: {"theirs": session.baseline_beside(500, options.minute_seconds),
                                "floor": session.floor_beside(500, options.minute_seconds)})
            theirs, floor = (beside or {}).get("theirs"), (beside or {}).get("floor")
            minutes.append({"ours": ours, "theirs": theirs, "floor": floor})
            print("paired: side by side at 500 ms: ours %s, theirs %s, floor %s" % (
                ours.get("error", ours.get("cpu_share")),
                (theirs or {}).get("error", (theirs or {}).get("cpu_share")),
                (floor or {}).get("error", (floor or {}).get("cpu_share"))), flush=True)

        def share_ratio(pair):
            ours, theirs = pair["ours"], pair["theirs"] or {}
            if "error" in ours or "error" in theirs or not theirs.get("cpu_share"):
                return float("inf")
            return ours["cpu_share"] / theirs["cpu_share"]

        ranked = sorted(minutes, key=share_ratio)
        result["side_by_side_500ms"] = ranked[(len(ranked) - 1) // 2]
        result["side_by_side_500ms_pairs"] = minutes

        if options.window_json:
            window = session.window_bench(options.seconds, options.window_json)
            result["window_bench"] = window
            print("paired: kelvaro-bench-window: %s" % window.get(
                "error", window.get("written_to_line_p50_us")), flush=True)
    except (RuntimeError, OSError) as error:
        result["error"] = str(error)
        print("paired: " + str(error), file=sys.stderr)
    finally:
        session.close()
        with open(options.json, "w") as f:
            json.dump(result, f)
    return 1 if "error" in result else 0


if __name__ == "__main__":
    sys.exit(main())
