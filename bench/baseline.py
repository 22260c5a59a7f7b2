#!/usr/bin/env python3
"""The check as a user would write it in Python, with the standard library only.

Posts the inventory form with urllib, reads "invent" out of the JSON reply with json, builds the
same log line as the program (2026-1-22 12:34:56:123 >>> Stock:5, CR LF) and keeps it, one check
after another, starting one every interval (back to back when a check takes longer). Prints its
figures as one line of JSON for kelvaro-load.

With --reply-times (against an exchange started with --tag-replies) it also measures, as the
benchmarks measure the program, the time from the exchange's writing of each reply to the line
joining the log, both on the machine's monotonic clock.
"""

import argparse
import json
import re
import resource
import sys
import time
import urllib.request

FORM = b"productId=1610002&inventoryId=201509070000001127"


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def stock_text(reply):
    """The member "invent" as JSON text; empty when the reply is not JSON or has none."""
    try:
        value = json.loads(reply)
    except ValueError:
        return ""
    if not isinstance(value, dict) or "invent" not in value:
        return ""
    return json.dumps(value["invent"], separators=(",", ":"))


def check(url, log):
    request = urllib.request.Request(
        url, data=FORM, method="POST",
        headers={"Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(request, timeout=15) as response:
            reply = response.read()
    except OSError:
        reply = b""
    replied = time.perf_counter()
    stock = stock_text(reply.split(b"\0", 1)[0].decode("utf-8", "replace"))
    now = time.time()
    local = time.localtime(now)
    line = "%d-%d-%d %02d:%02d:%02d:%03d >>> Stock:%s\r\n" % (
        local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
        int(now * 1000) % 1000, stock)
    log.append(line)
    arrivals.append(time.monotonic_ns())
    return time.perf_counter() - replied


# The moment each line joined the log (CLOCK_MONOTONIC, nanoseconds), in the log's order.
arrivals = []


def take_reply_times(url):
    """The exchange's reply times since the last call: tag -> nanoseconds (CLOCK_MONOTONIC)."""
    centre = url.split("/exchangecenter/", 1)[0]
    with urllib.request.urlopen(centre + "/demo/reply-times", timeout=15) as response:
        text = response.read().decode("ascii")
    times = {}
    for row in text.splitlines():
        tag, _, at = row.partition(" ")
        if tag.isdigit():
            times[int(tag)] = int(at)
    return times


def written_to_line(log, replies):
    """Microseconds from each tagged reply's writing to its line, and the count of tagged lines."""
    pattern = re.compile(r" >>> Stock:-(\d+)\r\n$")
    micros = []
    tagged = 0
    for line, at in zip(log, arrivals):
        match = pattern.search(line)
        if not match:
            continue
        tagged += 1
        written = replies.get(int(match.group(1)))
        if written is not None:
            micros.append((at - written) / 1000.0)
    return micros, tagged


def quantile(samples, q):
    if not samples:
        return 0.0
    samples = sorted(samples)
    position = q * (len(samples) - 1)
    index = int(position)
    if index + 1 >= len(samples):
        return samples[-1]
    fraction = position - index
    return samples[index] * (1 - fraction) + samples[index + 1] * fraction


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--url", required=True)
    parser.add_argument("--interval-ms", type=float, default=1.0)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--checks", type=int, default=0)
    parser.add_argument("--reply-times", action="store_true",
                        help="measure reply written to line (an exchange with --tag-replies)")
    options = parser.parse_args()
    if options.reply_times:
        take_reply_times(options.url)  # earlier clients' replies are not ours

    log = []
    latencies = []
    interval = options.interval_ms / 1000.0
    rss_start = resident_bytes()
    cpu_start = cpu_seconds()
    start = time.perf_counter()
    next_start = start
    end = start + options.seconds
    while (len(log) < options.checks) if options.checks > 0 else (time.perf_counter() < end):
        now = time.perf_counter()
        if next_start > now:
            time.sleep(next_start - now)
        next_start = max(next_start + interval, time.perf_counter() - interval)
        latencies.append(check(options.url, log))
    elapsed = time.perf_counter() - start
    cpu = cpu_seconds() - cpu_start
    checks = len(log)
    figures = {
        "checks": checks,
        "seconds": elapsed,
        "rate": checks / elapsed if elapsed > 0 else 0,
        "cpu_per_check_us": cpu * 1e6 / checks if checks else 0,
        "latency_p50_us": quantile(latencies, 0.50) * 1e6,
        "latency_p99_us": quantile(latencies, 0.99) * 1e6,
        "peak_threads": 1,
        "rss_start": rss_start,
        "rss_end": resident_bytes(),
        "log_bytes": sum(len(line) for line in log),
        "empty_stock": sum(1 for line in log if line.endswith("Stock:\r\n")),
    }
    if options.reply_times:
        micros, tagged = written_to_line(log, take_reply_times(options.url))
        figures["tagged_lines"] = tagged
        figures["matched_lines"] = len(micros)
        figures["written_to_line_p50_us"] = quantile(micros, 0.50)
        figures["written_to_line_p99_us"] = quantile(micros, 0.99)
    json.dump(figures, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
