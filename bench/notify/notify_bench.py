#!/usr/bin/python3
"""Notification path benchmark, run on demand: the real velloro-bridge
relaying large replies to one simulated phone, once against bluez-sim
playing bluetoothd 5.66 (replies as PropertiesChanged signals through the
bus) and once playing 5.82 (replies over a notify socket per phone, where
the bridge accepts AcquireNotify), side by side in one run.

For each reply size and ATT MTU, and for each path:
- notification throughput: MiB/s and notifications/s from the request's
  write to the reply frame in the phone's hands;
- CPU time per MiB relayed (utime + stime from /proc/PID/stat, before and
  after) of velloro-bridge, and as context of the simulator (the other end)
  and of the dbus-daemon between them.

Each round starts a fresh stack per path and runs every case on both in
turn, alternating which goes first, so both paths see the same machine
load; the socket/signal ratios are taken pair by pair and reported as
median and range over the rounds. The path each subscription really took
is read from the simulator's event log and printed: a bridge that refuses
AcquireNotify takes the signal path on 5.82 too.

Usage: notify_bench.py PATH-TO-velloro-bridge [--rounds N]
         [--megabytes N ...] [--mtu N ...] [--signal-release R]
         [--socket-release R] [--json FILE]
(with tests/kit, tools/bluez-sim and tools/addon-standin on PYTHONPATH; the
bench-notify target sets it)
"""

import argparse
import contextlib
import json
import os
import statistics
import sys
import time
from pathlib import Path

from velloro_testkit import wait_until
from velloro_testkit.stack import Stack
from velloro_testkit.standin import pattern, steer

TICKS = os.sysconf("SC_CLK_TCK")
MB = 1024 * 1024
# The two paths, by the bluetoothd release the simulator plays for each
# (--signal-release, --socket-release).
PATHS = {"signal": "5.66", "socket": "5.82"}
PROCESSES = ("bridge", "simulator", "bus")


def cpu_seconds(pid):
    """User + system CPU time of a process so far, all threads (/proc)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def last_event(sim):
    """The sequence number of the simulator's latest event (0 for none)."""
    events = sim.events()
    return events[-1][0] if events else 0


def subscription_path(sim, phone, since):
    """How bluez-sim serves the phone's subscription made after event
    `since`: "socket" once AcquireNotify got an fd, "signal" once a
    StartNotify went out (also after a refused AcquireNotify); with the
    event that shows it."""
    def seen():
        for _, text in sim.events(since):
            if text.startswith("AcquireNotify") and f"{phone.path}: socket," in text:
                return "socket", text
            if text.startswith("StartNotify") or text.endswith("StartNotify instead"):
                return "signal", text
        return None
    return wait_until(seen, 10, "the simulator to serve the subscription")


class PathStack:
    """The whole relay against one simulated release, for a round; a phone
    per MTU, connected and subscribed in turn (one phone at a time, so
    nothing is shared)."""

    def __init__(self, bridge, version):
        self.stack = Stack(bridge, simulator_args=("--version", version))

    def __enter__(self):
        self.stack.__enter__()
        if not self.stack.sim.wait("advertising", 15):
            self.stack.close()
            sys.exit("velloro-bridge did not advertise")
        self.pids = {"bridge": self.stack.bridge.pid, "simulator": self.stack.simulator.pid,
                     "bus": self.stack.bus.process.pid}
        self.phone = None
        self.count = 0
        return self

    def __exit__(self, *exc):
        self.stack.__exit__(*exc)

    def connect(self, mtu):
        """A fresh phone at this MTU, subscribed; returns (path, event) as
        subscription_path does."""
        sim = self.stack.sim
        if self.phone is not None:
            since = last_event(sim)
            self.phone.disconnect()
            # The departed phone's StopNotify comes a few ms after its link;
            # landing inside the next phone's subscription it would be a
            # race of its own, not part of what is measured here.
            with contextlib.suppress(AssertionError):
                wait_until(lambda: any(text.startswith("StopNotify")
                                       for _, text in sim.events(since)), 2)
        self.count += 1
        since = last_event(sim)
        self.phone = sim.connect(f"4C:57:CA:00:01:{self.count:02X}", mtu=mtu)
        self.phone.subscribe()
        path = subscription_path(sim, self.phone, since)
        self.phone.request(steer(body="warm"), timeout=10)  # binds and warms up HTTP
        return path

    def cpu(self):
        return {name: cpu_seconds(pid) for name, pid in self.pids.items()}

    def _complete(self):
        """The phone's counters once a reply frame is complete, else None."""
        received = self.phone.received()
        return received if received["frames"] else None

    def large_reply(self, megabytes):
        size = megabytes * MB
        request = steer(body_size=size)
        before_cpu, before_rx = self.cpu(), self.phone.received()
        started = time.perf_counter()
        if self.phone.write_frame(request):
            sys.exit("the request could not be written")
        # The frame is taken only after the figures, so moving it to us over
        # the control interface counts for neither path.
        after_rx = wait_until(self._complete, 900, f"the {megabytes} MiB reply")
        elapsed = time.perf_counter() - started
        after_cpu = self.cpu()
        reply = self.phone.wait_frames(1, timeout=60)[0]
        if reply != pattern(size):
            sys.exit(f"the {megabytes} MiB reply arrived damaged ({len(reply)} bytes)")
        notifications = after_rx["notifications"] - before_rx["notifications"]
        result = {"seconds": elapsed, "mb_per_s": megabytes / elapsed,
                  "notifications": notifications, "notifications_per_s": notifications / elapsed}
        for name in PROCESSES:
            result[f"{name}_cpu_ms_per_mb"] = 1000 * (after_cpu[name] - before_cpu[name]) / megabytes
        return result


def run_round(bridge, first, sizes, mtus):
    """One round: every (size, MTU) case on each path; {path: {case: result}}.
    Both stacks stay up for the round and take turns case by case, the one
    going first alternating, so each pair of figures is seconds apart and
    sees the same machine load."""
    results = {name: {} for name in PATHS}
    taken = {}
    with contextlib.ExitStack() as both:
        stacks = {name: both.enter_context(PathStack(bridge, version))
                  for name, version in PATHS.items()}
        turn = first
        for mtu in mtus:
            for name, stack in stacks.items():
                taken[(name, mtu)] = stack.connect(mtu)
            for megabytes in sizes:
                order = list(PATHS)[::1 if turn % 2 == 0 else -1]
                turn += 1
                for name in order:
                    results[name][(megabytes, mtu)] = stacks[name].large_reply(megabytes)
    return results, taken


def spread(values):
    """Median and range of a list of figures, as text."""
    median = statistics.median(values)
    if len(values) == 1:
        return f"{median:9.2f}"
    return f"{median:9.2f}  [{min(values):.2f} – {max(values):.2f}]"


METRICS = (("mb_per_s", "throughput, MiB/s"),
           ("notifications_per_s", "notifications/s"),
           ("bridge_cpu_ms_per_mb", "CPU velloro-bridge, ms/MiB"),
           ("simulator_cpu_ms_per_mb", "CPU simulator, ms/MiB"),
           ("bus_cpu_ms_per_mb", "CPU dbus-daemon, ms/MiB"))


def report(rounds, taken, sizes, mtus):
    for (name, mtu), (path, event) in sorted(taken.items()):
        version = PATHS[name]
        print(f"sim {version}, MTU {mtu}: {path} path ({event})")
    if any(path != name for (name, _), (path, _) in taken.items()):
        print("NOTE: not every subscription took its release's path; the rows are named by "
              "the release's path, and where both took the same one the ratios show the noise")
    print(f"median [min – max] of {len(rounds)} rounds; ratio = socket / signal, per round")
    for megabytes in sizes:
        for mtu in mtus:
            case = (megabytes, mtu)
            count = rounds[0]["signal"][case]["notifications"]
            print(f"\nreply of {megabytes} MiB at ATT MTU {mtu} ({count} notifications on the "
                  f"signal path, {rounds[0]['socket'][case]['notifications']} on the socket path)")
            for key, label in METRICS:
                signal = [r["signal"][case][key] for r in rounds]
                socket = [r["socket"][case][key] for r in rounds]
                ratios = [s / g if g else float("nan") for s, g in zip(socket, signal)]
                print(f"  {label:27} signal {spread(signal)}")
                print(f"  {'':27} socket {spread(socket)}")
                print(f"  {'':27} ratio  {spread(ratios)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bridge")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--megabytes", type=int, nargs="+", default=[4, 16],
                        help="sizes of the large replies in MiB")
    parser.add_argument("--mtu", type=int, nargs="+", default=[185, 517],
                        help="ATT MTUs of the phone")
    parser.add_argument("--signal-release", default=PATHS["signal"],
                        help="release the simulator plays for the signal path")
    parser.add_argument("--socket-release", default=PATHS["socket"],
                        help="release for the socket path (5.66 too: a run that shows the noise)")
    parser.add_argument("--json", type=Path, help="also write every figure to this file")
    args = parser.parse_args()
    PATHS.update(signal=args.signal_release, socket=args.socket_release)

    print(f"load average at start: {os.getloadavg()[0]:.2f}", flush=True)
    rounds, taken = [], {}
    for n in range(args.rounds):
        results, seen = run_round(args.bridge, n, args.megabytes, args.mtu)
        rounds.append(results)
        for key, path in seen.items():
            if taken.setdefault(key, path)[0] != path[0]:
                taken[key] = ("mixed", "not the same in every round")
        print(f"round {n + 1} of {args.rounds} done", file=sys.stderr, flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.2f}")
    report(rounds, taken, args.megabytes, args.mtu)
    if args.json:
        args.json.write_text(json.dumps({
            "releases": PATHS,
            "paths": {f"{name} {mtu}": path for (name, mtu), (path, _) in taken.items()},
            "rounds": [{name: {f"{mb} MiB, MTU {mtu}": figures
                               for (mb, mtu), figures in cases.items()}
                        for name, cases in r.items()} for r in rounds]}, indent=1))


if __name__ == "__main__":
    main()
