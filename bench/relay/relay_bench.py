#!/usr/bin/python3
"""Relay benchmarks, run on demand: the real velloro-bridge against the
simulator and the stand-in add-on, each figure with a baseline measured in
the same run.

- round trip of a 1 KB message, phone → bridge → add-on → phone, against the
  same POST made directly to the stand-in add-on (ratio of medians);
- notification throughput of a large reply in MB/s, against the same body
  fetched directly over HTTP;
- CPU time per MB relayed of the velloro-bridge process, against that of
  the simulator (the other end of the same D-Bus traffic), from /proc.

Usage: relay_bench.py PATH-TO-velloro-bridge [--rounds N] [--megabytes N ...]
(with tests/kit, tools/bluez-sim and tools/addon-standin on PYTHONPATH; the
bench-relay target sets it)
"""

import argparse
import http.client
import json
import os
import statistics
import sys
import time
from pathlib import Path

from velloro_testkit.stack import Stack

TICKS = os.sysconf("SC_CLK_TCK")
MB = 1024 * 1024


def cpu_seconds(pid):
    """User + system CPU time of a process so far (/proc/PID/stat)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def direct_post(conn, body):
    """The baseline: one POST straight to the add-on on a kept-alive
    connection, as the bridge keeps its own."""
    conn.request("POST", "/", body=body, headers={"Content-Type": "application/json"})
    return conn.getresponse().read()


def message_of(size):
    """A JSON request of `size` bytes, echoed back by the stand-in."""
    head = b'{"action":"bench","pad":"'
    return head + b"x" * (size - len(head) - 2) + b'"}'


def round_trips(stack, phone, rounds):
    message = message_of(1024)
    bridged, direct = [], []
    for _ in range(rounds):  # interleaved, so both see the same machine load
        started = time.perf_counter()
        assert phone.request(message) == message
        bridged.append(time.perf_counter() - started)
        started = time.perf_counter()
        assert direct_post(stack.http, message) == message
        direct.append(time.perf_counter() - started)
    return statistics.median(bridged), statistics.median(direct)


def large_reply(stack, phone, megabytes, mtu):
    request = json.dumps({"standin": {"body_size": megabytes * MB}}).encode()
    cpu_bridge, cpu_sim = cpu_seconds(stack.bridge.pid), cpu_seconds(stack.simulator.pid)
    started = time.perf_counter()
    reply = phone.request(request, timeout=600)
    bridged = time.perf_counter() - started
    cpu_bridge = cpu_seconds(stack.bridge.pid) - cpu_bridge
    cpu_sim = cpu_seconds(stack.simulator.pid) - cpu_sim
    assert len(reply) == megabytes * MB
    started = time.perf_counter()
    assert len(direct_post(stack.http, request)) == megabytes * MB
    direct = time.perf_counter() - started
    return {"megabytes": megabytes, "mtu": mtu, "mb_per_s": megabytes / bridged,
            "direct_mb_per_s": megabytes / direct,
            "bridge_cpu_ms_per_mb": 1000 * cpu_bridge / megabytes,
            "sim_cpu_ms_per_mb": 1000 * cpu_sim / megabytes}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bridge")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--megabytes", type=int, nargs="+", default=[1, 16],
                        help="sizes of the large replies (each at ATT MTU 185 and 517)")
    args = parser.parse_args()

    with Stack(args.bridge) as stack:
        if not stack.sim.wait("advertising", 15):
            sys.exit("velloro-bridge did not advertise")
        phone = stack.sim.connect("4C:57:CA:00:00:01", mtu=185)
        phone.subscribe()
        stack.http = http.client.HTTPConnection("127.0.0.1", stack.standin.port, timeout=60)
        # Warm up both HTTP connections.
        phone.request(message_of(1024), timeout=10)
        direct_post(stack.http, message_of(1024))
        bridged, direct = round_trips(stack, phone, args.rounds)
        print(f"round trip, 1 KB message, median of {args.rounds}:")
        print(f"  through bridge and simulator  {1000 * bridged:8.2f} ms")
        print(f"  direct POST to the add-on     {1000 * direct:8.2f} ms")
        print(f"  ratio                         {bridged / direct:8.1f} ×")
        results = []
        for n, mtu in enumerate((185, 517)):
            if n:
                phone.disconnect()
                phone = stack.sim.connect(f"4C:57:CA:00:00:{n + 1:02d}", mtu=mtu)
                phone.subscribe()
            results += [large_reply(stack, phone, size, mtu) for size in args.megabytes]
    for r in results:
        print(f"reply of {r['megabytes']} MB at ATT MTU {r['mtu']}:")
        print(f"  notification throughput       {r['mb_per_s']:8.1f} MB/s")
        print(f"  direct HTTP fetch             {r['direct_mb_per_s']:8.1f} MB/s")
        print(f"  ratio                         {r['mb_per_s'] / r['direct_mb_per_s']:8.3f}")
        print(f"  CPU, velloro-bridge           {r['bridge_cpu_ms_per_mb']:8.1f} ms/MB")
        print(f"  CPU, simulator (baseline)     {r['sim_cpu_ms_per_mb']:8.1f} ms/MB")
        print(f"  ratio                         "
              f"{r['bridge_cpu_ms_per_mb'] / r['sim_cpu_ms_per_mb']:8.2f}")


if __name__ == "__main__":
    main()
