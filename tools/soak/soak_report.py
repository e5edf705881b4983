#!/usr/bin/env python3
"""Figures of one soak run, from the files tools/soak.sh leaves in its run folder.

    soak_report.py RUN_DIR [--check]

Reads meta.json, samples.csv (/proc of the client), client.out (the client's
audit records), client.err, faults.jsonl (broker and station restarts),
proxy.log (stalls) and floods.jsonl. Prints one figure a line as
"name value unit" (the bench format), writes figures.txt, rss.csv and, when
gnuplot is there, rss.png.

The recovery of a fault is the time from its end (broker or station listening
again, stall over, flood over) until the mechanical page shows fresh values of
a frame sent after that end. A fault whose recovery another outage cut into is
counted apart ("overlapped") rather than mixed into the percentile.

With --check it exits 1 when a figure is far off its target (a crash, a leak
report, stale values shown as fresh, a fault never recovered from, a recovery
p95 over 10 s, growth of descriptors, threads or 32 MiB of memory, the last
not under AddressSanitizer, whose quarantine holds freed memory): a short run
on a loaded machine should still pass, a broken client should not.
"""
import argparse
import csv
import json
import math
import os
import re
import shutil
import subprocess
import sys

OUTAGES = ("broker", "station", "stall")
# The client notices staleness on its 1 s repaint tick; a record may come that
# much after the limit passed, plus scheduling slack on a loaded machine.
STALE_NOTICE_SLACK_MS = 1500
DEMO_TAG_COUNT = 30


def json_lines(path):
    if not os.path.exists(path):
        return []
    records = []
    with open(path, encoding="utf-8", errors="replace") as source:
        for line in source:
            line = line.strip()
            if line.startswith("{") and len(line) < 1_000_000:
                try:
                    value = json.loads(line)
                except ValueError:
                    continue
                if isinstance(value, dict):
                    records.append(value)
    return records


def percentile95(values):
    """The sorted element at index (n - 1) * 0.95 rounded half away from zero."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[int(math.floor((len(ordered) - 1) * 0.95 + 0.5))]


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def median(values):
    if not values:
        return float("nan")
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def faults_of(run):
    faults = []
    for record in json_lines(os.path.join(run, "faults.jsonl")):
        if record.get("kind") in ("broker", "station"):
            faults.append({"kind": record["kind"], "begin": record["begin_ms"], "end": record["end_ms"]})
    begin = None
    for record in json_lines(os.path.join(run, "proxy.log")):
        if record.get("event") == "stall_begin":
            begin = record["at_ms"]
        elif record.get("event") == "stall_end" and begin is not None:
            faults.append({"kind": "stall", "begin": begin, "end": record["at_ms"]})
            begin = None
    for record in json_lines(os.path.join(run, "floods.jsonl")):
        if record.get("event") == "flood":
            faults.append({"kind": "flood", "begin": record["begin_ms"], "end": record["end_ms"],
                           "sent": record.get("sent", 0)})
    return sorted(faults, key=lambda f: f["begin"])


def recoveries(faults, fresh_records, stop_ms):
    """Fills each fault's "recovery" (s, or None when fresh values never came back)
    and "overlapped"."""
    shown = [r for r in fresh_records
             if r.get("fresh") is True and r.get("page") == 0 and r.get("shown") == DEMO_TAG_COUNT]
    for fault in faults:
        back = next((r["at_ms"] for r in shown if r["sent_at_ms"] >= fault["end"]), None)
        fault["recovery"] = None if back is None else (back - fault["end"]) / 1000.0
        until = back if back is not None else stop_ms
        fault["overlapped"] = any(
            other is not fault and other["kind"] in OUTAGES and other["begin"] < until
            and other["end"] > fault["end"] for other in faults)


def stale_shown_fresh(fresh_records, stop_ms):
    """Records that called values fresh when they were not, and spans in which a
    fresh record stood although its frame had outlived the limit."""
    bad = 0
    for index, record in enumerate(fresh_records):
        if record.get("fresh") is not True:
            continue
        if record["age_ms"] > record["limit_ms"] + STALE_NOTICE_SLACK_MS or record.get("shown") != DEMO_TAG_COUNT:
            bad += 1
            continue
        following = fresh_records[index + 1]["at_ms"] if index + 1 < len(fresh_records) else stop_ms
        if following - record["sent_at_ms"] > record["limit_ms"] + STALE_NOTICE_SLACK_MS:
            bad += 1
    return bad


def load_average():
    try:
        with open("/proc/loadavg") as source:
            return [float(x) for x in source.read().split()[:3]]
    except OSError:
        return [float("nan")] * 3


def plot(run, rows, faults, t0):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot or not rows:
        return False
    data = os.path.join(run, "rss.csv")
    marks = "".join(
        'set arrow from {0:.2f}, graph 0 to {0:.2f}, graph 0.04 nohead lc rgb "{1}"\n'.format(
            (f["begin"] - t0) / 60000.0,
            {"broker": "#d0a020", "station": "#c04040", "stall": "#4060c0", "flood": "#309060"}[f["kind"]])
        for f in faults)
    script = (
        'set terminal pngcairo size 1000,480 font "Inter,10"\n'
        'set output "{png}"\n'
        'set datafile separator ","\n'
        'set title "talvero-scada soak: resident memory and descriptors (ticks: broker, station, stall, flood)"\n'
        'set xlabel "minutes"\nset ylabel "RSS, MiB"\nset y2label "open descriptors, threads"\n'
        # From zero: a count that never moves would otherwise lie on the axis, unseen.
        'set ytics nomirror\nset y2tics\nset y2range [0:*]\nset grid\nset key bottom right\n'
        '{marks}'
        'plot "{csv}" using ($1/60):($2/1024) skip 1 with lines lw 2 title "RSS", '
        '"{csv}" using ($1/60):3 skip 1 axes x1y2 with steps title "descriptors", '
        '"{csv}" using ($1/60):4 skip 1 axes x1y2 with steps title "threads"\n'
    ).format(png=os.path.join(run, "rss.png"), csv=data, marks=marks)
    with open(os.path.join(run, "rss.gnuplot"), "w") as out:
        out.write(script)
    return subprocess.run([gnuplot, os.path.join(run, "rss.gnuplot")], timeout=60).returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("run")
    parser.add_argument("--check", action="store_true")
    options = parser.parse_args()
    run = options.run
    with open(os.path.join(run, "meta.json")) as source:
        meta = json.load(source)
    t0 = meta["t0_ms"]
    stop = meta["stop_ms"]
    warmup_ms = meta["warmup_s"] * 1000

    samples = []
    with open(os.path.join(run, "samples.csv")) as source:
        for row in csv.DictReader(source):
            try:
                samples.append({k: int(v) for k, v in row.items()})
            except (TypeError, ValueError):
                continue
    samples = [s for s in samples if t0 <= s["at_ms"] <= stop]
    base = [s for s in samples if t0 + warmup_ms <= s["at_ms"] < t0 + warmup_ms + 60000]
    last = [s for s in samples if s["at_ms"] >= stop - 60000]
    with open(os.path.join(run, "rss.csv"), "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["seconds", "rss_kb", "fds", "threads"])
        kept = -10**12
        for s in samples:
            if s["at_ms"] - kept >= 10000:
                writer.writerow([round((s["at_ms"] - t0) / 1000), s["rss_kb"], s["fds"], s["threads"]])
                kept = s["at_ms"]

    records = json_lines(os.path.join(run, "client.out"))
    fresh_records = [r for r in records if r.get("record") == "SCADA_FRESHNESS" and r.get("at_ms", 0) >= t0]
    stalls = [r for r in records if r.get("record") == "SCADA_UI_STALL"
              and r.get("at_ms", 0) - r.get("window_ms", 0) >= t0 and r.get("at_ms", 0) <= stop]
    timings = [r for r in records if r.get("record") == "SCADA_FRAME_TIMING"]

    faults = [f for f in faults_of(run) if f["begin"] >= t0]
    recoveries(faults, fresh_records, meta["end_ms"])
    clean = [f["recovery"] for f in faults if not f["overlapped"] and f["recovery"] is not None]
    never = sum(1 for f in faults if f["recovery"] is None)

    # Fresh share: time the page showed fresh values, from the change records.
    fresh_ms = 0
    for index, record in enumerate(fresh_records):
        following = fresh_records[index + 1]["at_ms"] if index + 1 < len(fresh_records) else stop
        if record.get("fresh") is True and record.get("page") == 0:
            fresh_ms += max(0, min(following, stop) - record["at_ms"])

    errors = ""
    if os.path.exists(os.path.join(run, "client.err")):
        with open(os.path.join(run, "client.err"), encoding="utf-8", errors="replace") as source:
            errors = source.read()
    leak_reports = len(re.findall(r"ERROR: LeakSanitizer", errors))
    sanitizer_reports = len(re.findall(r"ERROR: AddressSanitizer|runtime error:", errors))
    crashes = int(meta.get("client_crashed", 0))
    load = load_average()

    figures = []

    def figure(name, value, unit):
        if isinstance(value, float):
            value = "nan" if math.isnan(value) else ("%.3f" % value).rstrip("0").rstrip(".")
        figures.append("%s %s %s" % (name, value, unit))

    figure("soak_duration_s", round((stop - t0) / 1000), "s")
    figure("soak_rss_start_kb", mean([s["rss_kb"] for s in base]), "kB")
    figure("soak_rss_end_kb", mean([s["rss_kb"] for s in last]), "kB")
    figure("soak_rss_max_kb", max([s["rss_kb"] for s in samples], default=float("nan")), "kB")
    figure("soak_rss_growth_kb", mean([s["rss_kb"] for s in last]) - mean([s["rss_kb"] for s in base]), "kB")
    # Where it grew: the main heap, other anonymous mappings (thread arenas, large blocks).
    for part in ("heap", "anon"):
        key = part + "_kb"
        if all(key in s for s in base + last):
            figure("soak_%s_growth_kb" % part, mean([s[key] for s in last]) - mean([s[key] for s in base]), "kB")
    # The client's own threads and descriptors: Qt's pooled painting workers,
    # and the eventfd each of them holds, come and go with the painting load
    # (bounded by the processors, ended after 30 s idle) and are given apart.
    def own(s, key):
        return s[key] - s.get("pooled", 0)

    figure("soak_fd_growth", median([own(s, "fds") for s in last]) - median([own(s, "fds") for s in base]),
           "descriptors")
    figure("soak_fd_max", max([own(s, "fds") for s in samples], default=float("nan")), "descriptors")
    figure("soak_thread_growth",
           median([own(s, "threads") for s in last]) - median([own(s, "threads") for s in base]), "threads")
    figure("soak_thread_max", max([own(s, "threads") for s in samples], default=float("nan")), "threads")
    # The client's share of one processor, over the run and per sample interval
    # (a median that a flood or a restart does not move).
    if len(samples) > 1 and all("cpu_ticks" in s for s in samples):
        tick = os.sysconf("SC_CLK_TCK")

        def share(a, b):
            return 100.0 * (b["cpu_ticks"] - a["cpu_ticks"]) / tick / ((b["at_ms"] - a["at_ms"]) / 1000.0)

        steps = [share(a, b) for a, b in zip(samples, samples[1:]) if b["at_ms"] > a["at_ms"]]
        figure("soak_cpu_mean_pct", share(samples[0], samples[-1]), "%")
        figure("soak_cpu_median_pct", median(steps), "%")
    if all("pooled" in s for s in samples):
        figure("soak_pool_threads_max", max([s["pooled"] for s in samples], default=float("nan")), "threads")
    for kind in ("broker", "station", "stall", "flood"):
        figure("soak_faults_" + kind, sum(1 for f in faults if f["kind"] == kind), "faults")
    figure("soak_faults_overlapped", sum(1 for f in faults if f["overlapped"]), "faults")
    figure("soak_flood_messages", sum(f.get("sent", 0) for f in faults if f["kind"] == "flood"), "messages")
    figure("soak_recover_p95_s", percentile95(clean), "s")
    figure("soak_recover_max_s", max(clean, default=float("nan")), "s")
    for kind in ("broker", "station", "stall", "flood"):
        figure("soak_recover_%s_p95_s" % kind,
               percentile95([f["recovery"] for f in faults if f["kind"] == kind and not f["overlapped"]
                             and f["recovery"] is not None]), "s")
    figure("soak_unrecovered", never, "faults")
    figure("soak_fresh_share_pct", 100.0 * fresh_ms / max(1, stop - t0), "%")
    figure("soak_stale_shown_fresh", stale_shown_fresh(fresh_records, stop), "records")
    figure("soak_values_shown_stale",
           sum(1 for r in fresh_records if r.get("fresh") is not True and r.get("shown", 0) > 0), "records")
    # Messages the client's MQTT session gave up under the floods for newer ones of
    # their topic (per session; the largest count any record showed).
    figure("soak_mqtt_dropped", max([r["mqtt_dropped"] for r in fresh_records
                                     if isinstance(r.get("mqtt_dropped"), int)], default=float("nan")),
           "messages")
    figure("soak_max_ui_stall_ms", max([r["max_stall_ms"] for r in stalls], default=float("nan")), "ms")
    figure("soak_ui_stalls_over_100ms", sum(r.get("stalls_over_100ms", 0) for r in stalls), "stalls")
    # The same less the time the UI thread waited for a processor: what the
    # client itself held its loop for, whatever the machine's load.
    own = [r["max_stall_own_ms"] for r in stalls if isinstance(r.get("max_stall_own_ms"), (int, float))]
    figure("soak_max_ui_stall_own_ms", max(own, default=float("nan")), "ms")
    figure("soak_ui_own_stalls_over_100ms", sum(r.get("own_stalls_over_100ms", 0) for r in stalls), "stalls")
    busy = [r["max_stall_busy_ms"] for r in stalls if isinstance(r.get("max_stall_busy_ms"), (int, float))]
    figure("soak_max_ui_stall_busy_ms", max(busy, default=float("nan")), "ms")
    figure("soak_frame_build_p95_ms", max([r["build_p95_ms"] for r in timings], default=float("nan")), "ms")
    figure("soak_frame_raster_p95_ms", max([r["raster_p95_ms"] for r in timings], default=float("nan")), "ms")
    figure("soak_crashes", crashes, "crashes")
    # The X server ended under the client: the run says nothing about the client after that.
    figure("soak_display_lost", int(meta.get("display_lost", 0)), "runs")
    figure("soak_killed_outside", int(meta.get("killed_outside", 0)), "runs")
    figure("soak_leak_reports", leak_reports, "reports")
    figure("soak_sanitizer_reports", sanitizer_reports, "reports")
    # The machine's load over the run (from meta.json), or now when the run did not record it.
    start_load = [float(x) for x in str(meta.get("load_start", "")).split()[:3]] or [float("nan")] * 3
    end_load = [float(x) for x in str(meta.get("load_end", "")).split()[:3]] or load
    figure("soak_load_start_1min", start_load[0], "load")
    figure("soak_load_1min", end_load[0], "load")
    figure("soak_load_15min", end_load[2], "load")

    with open(os.path.join(run, "recoveries.csv"), "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["kind", "begin_s", "end_s", "recovery_s", "overlapped"])
        for f in faults:
            writer.writerow([f["kind"], round((f["begin"] - t0) / 1000, 1), round((f["end"] - t0) / 1000, 1),
                             "" if f["recovery"] is None else f["recovery"], int(f["overlapped"])])
    with open(os.path.join(run, "figures.txt"), "w") as out:
        out.write("\n".join(figures) + "\n")
    print("\n".join(figures))
    if not plot(run, samples, faults, t0):
        print("(no rss.png: gnuplot is not installed)" if not shutil.which("gnuplot") else "(rss.png failed)",
              file=sys.stderr)

    if options.check:
        values = dict((line.split()[0], float(line.split()[1])) for line in figures)
        problems = []
        if values["soak_crashes"] > 0:
            problems.append("the client crashed")
        if values["soak_display_lost"] > 0:
            problems.append("the X server ended under the client (killed from outside?)")
        if values["soak_killed_outside"] > 0:
            problems.append("the client was killed from outside the soak")
        if values["soak_leak_reports"] > 0 or values["soak_sanitizer_reports"] > 0:
            problems.append("sanitizer reports in client.err")
        if not fresh_records or fresh_ms == 0:
            problems.append("the page never showed fresh values")
        if values["soak_unrecovered"] > 0:
            problems.append("fresh values did not come back after a fault")
        if values["soak_stale_shown_fresh"] > 0 or values["soak_values_shown_stale"] > 0:
            problems.append("stale values were shown as fresh")
        if not values["soak_recover_p95_s"] <= 10:
            problems.append("recovery p95 far over 3 s")
        if not values["soak_fd_growth"] <= 8 or not values["soak_thread_growth"] <= 4:
            problems.append("descriptors or threads grow")
        # Under AddressSanitizer freed memory waits in its quarantine (up to
        # 256 MiB) and RSS says little: leaks are LeakSanitizer's there.
        if not meta.get("sanitized") and not values["soak_rss_growth_kb"] <= 32 * 1024:
            problems.append("memory grows")
        for problem in problems:
            print("soak check failed: " + problem, file=sys.stderr)
        return 1 if problems else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
