#!/usr/bin/env python3
"""Floods one MQTT topic of a loopback broker at a steady rate for a bounded time.

    flood.py --port PORT --topic TOPIC --payload-file FILE [--rate 2000] [--seconds 30]

The payload (one line, e.g. a captured demo frame) is sent over and over with
QoS 0 through `mosquitto_pub -l`, fed at --rate lines a second. A broker
restart in the middle ends that mosquitto_pub; a new one is started after a
second, until the time is up. At most rate x seconds messages go out, to
127.0.0.1 only. At the end one JSON line: "flood" with "begin_ms", "end_ms",
"sent" and "restarts".
"""
import argparse
import json
import subprocess
import sys
import time

BATCH_S = 0.02
MAX_RATE = 10000
MAX_SECONDS = 300
MAX_PAYLOAD = 64 * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--topic", required=True)
    parser.add_argument("--payload-file", required=True)
    parser.add_argument("--rate", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=30)
    options = parser.parse_args()
    rate = max(1, min(options.rate, MAX_RATE))
    seconds = max(0.0, min(options.seconds, MAX_SECONDS))
    with open(options.payload_file, "rb") as source:
        payload = source.read(MAX_PAYLOAD).split(b"\n")[0].strip()
    if not payload:
        sys.exit("flood: empty payload")
    line = payload + b"\n"
    limit = int(rate * seconds)

    begin = time.time()
    start = time.monotonic()
    deadline = start + seconds
    sent = 0
    missed = 0  # lines due while no publisher was up: dropped, not sent later in a burst
    restarts = -1
    publisher = None
    while sent + missed < limit and time.monotonic() < deadline:
        if publisher is None or publisher.poll() is not None:
            if publisher is not None:
                time.sleep(1.0)
            missed = int((time.monotonic() - start) * rate) - sent
            restarts += 1
            publisher = subprocess.Popen(
                ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(options.port), "-t", options.topic,
                 "-q", "0", "-l"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            continue
        # As many lines as the schedule owes by now, in one write.
        owed = min(limit - missed, int((time.monotonic() - start) * rate) - missed) - sent
        if owed > 0:
            try:
                publisher.stdin.write(line * owed)
                publisher.stdin.flush()
                sent += owed
            except (BrokenPipeError, OSError):
                publisher.kill()
                publisher.wait()
                continue
        time.sleep(BATCH_S)
    if publisher is not None:
        try:
            publisher.stdin.close()
        except OSError:
            pass
        try:
            publisher.wait(timeout=5)
        except subprocess.TimeoutExpired:
            publisher.kill()
            publisher.wait()
    print(json.dumps({"event": "flood", "begin_ms": int(begin * 1000), "end_ms": int(time.time() * 1000),
                      "sent": sent, "restarts": max(restarts, 0)}), flush=True)


if __name__ == "__main__":
    main()
