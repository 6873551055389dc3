#!/usr/bin/python3
"""The add-on exchange, measured on demand; every figure beside a baseline
taken in the same run.

1. Clients: libcurl with one kept-alive handle (the baseline), libcurl on
   a fresh connection per exchange (its only way never to send a POST
   twice) and the bridge's own AddonClient, in turn against one stand-in
   add-on: latency and CPU per exchange.
2. The bridge's share of a round trip: from the last write of a request
   arriving (its D-Bus thread's recvmsg) to the POST leaving, plus from the
   reply arriving (the stand-in's last send) to the last notification
   written, read per request from a perf trace of those few system calls;
   and its CPU per request (all threads, procfs schedstat, the idle rate
   taken off), for a 1 KB echo and a 64 KB reply, on bluez-sim 5.82 (a
   notify socket per phone) and 5.66 (signals), each beside a direct
   libcurl exchange with the same stand-in. With --old, a second build runs
   beside this one, in turn, on stacks of its own.
3. Idle: CPU per second, wake-ups per second and RSS, advertising with no
   phone, both builds over the same seconds.

Usage: addon_bench.py BRIDGE --clients bench_addon_clients [--old OLD-BRIDGE]
       [--runs N] [--requests N] [--skip clients,bridge,idle]
(tests/kit, tools/bluez-sim and tools/addon-standin on PYTHONPATH; the
bench-addon target sets it). Needs root: it runs itself in a pid namespace
of its own, and perf traces the bridges' threads.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from velloro_testkit.stack import Stack
from velloro_testkit.standin import Standin, pattern, steer


def message_of(size):
    head = b'{"action":"bench","pad":"'
    return head + b"x" * (size - len(head) - 2) + b'"}'


KINDS = {  # name: (request, reply expected, requests per run relative to 1k)
    "1k": (message_of(1024), message_of(1024), 1.0),
    "64k": (steer(body_size=65536), pattern(65536), 0.5),
}


def spread(values):
    """min / median / max, as text."""
    return f"{statistics.median(values):8.2f} [{min(values):.2f} – {max(values):.2f}]"


def run_client(clients, client, port, kind, count):
    out = subprocess.run([clients, client, str(port), kind, str(count)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


# --- 1. clients ---------------------------------------------------------------

def bench_clients(args):
    print("1. HTTP clients against one stand-in add-on (latency and CPU per exchange, µs; "
          f"median [min – max] over {args.runs} runs of the per-run medians)")
    with tempfile.TemporaryDirectory() as folder:
        standin = Standin(folder)
        try:
            for kind, (_, _, share) in KINDS.items():
                count = max(50, int(args.requests * 2 * share))
                figures = {c: {"lat": [], "cpu": []} for c in ("curl", "curl-fresh", "ours")}
                ratios = {c: {"lat": [], "cpu": []} for c in figures}
                for run in range(args.runs):
                    base = None
                    for client in ("curl", "curl-fresh", "ours"):
                        got = run_client(args.clients, client, standin.port, kind, count)
                        figures[client]["lat"].append(got["median_us"])
                        figures[client]["cpu"].append(got["cpu_us"])
                        if client == "curl":
                            base = got
                        ratios[client]["lat"].append(got["median_us"] / base["median_us"])
                        ratios[client]["cpu"].append(got["cpu_us"] / base["cpu_us"])
                print(f"  {kind}, {count} exchanges per run:")
                for client, f in figures.items():
                    print(f"    {client:10} latency {spread(f['lat'])}  ×curl {spread(ratios[client]['lat'])}"
                          f"   CPU {spread(f['cpu'])}  ×curl {spread(ratios[client]['cpu'])}")
        finally:
            standin.close()


# --- 2. the bridge's share ------------------------------------------------------

def threads(pid):
    names = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            names[int(task)] = Path(f"/proc/{pid}/task/{task}/comm").read_text().strip()
        except OSError:
            pass
    return names


def schedstat_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(Path(f"/proc/{pid}/task/{task}/schedstat").read_text().split()[0])
        except OSError:
            pass
    return total


def tcp_fd_to(pid, port):
    """The bridge's descriptor of its TCP connection to `port`."""
    inodes = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == port:
                inodes[fields[9]] = True
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return int(fd)
    return None


class Bridged:
    """One stack (simulator, stand-in, a bridge build) and its phone."""

    def __init__(self, label, bridge, release):
        self.label = label
        self.stack = Stack(bridge, simulator_args=("--version", release))
        self.stack.__enter__()
        if not self.stack.sim.wait("advertising", 15):
            sys.exit(f"{label}: velloro-bridge did not advertise")
        self.phone = self.stack.sim.connect("4C:57:CA:00:00:01", mtu=185)
        self.phone.subscribe()
        self.release = release
        self.pid = self.stack.bridge.pid
        for kind, (request, expect, _) in KINDS.items():
            for _ in range(5):
                assert self.phone.request(request, timeout=30) == expect

    def close(self):
        self.stack.__exit__(None, None, None)

    def loop(self, kind, count, marks=None):
        request, expect, _ = KINDS[kind]
        for _ in range(count):
            started = time.monotonic()
            assert self.phone.request(request, timeout=30) == expect
            if marks is not None:
                marks.append((started, time.monotonic()))
            time.sleep(0.001)  # the bridge goes back to waiting between requests

    def idle_rate(self):
        before, started = schedstat_ns(self.pid), time.monotonic()
        time.sleep(2)
        return (schedstat_ns(self.pid) - before) / (time.monotonic() - started)

    def cpu_per_request(self, kind, count, idle_ns_per_s):
        before, started = schedstat_ns(self.pid), time.monotonic()
        self.loop(kind, count)
        spent = schedstat_ns(self.pid) - before - idle_ns_per_s * (time.monotonic() - started)
        return spent / count / 1000

    def events(self):
        """The threads to trace, and per mark the (event, thread) pairs that
        make it. Traced per thread, not system-wide by pid filters: in the
        private pid namespace the bench runs in, a tracepoint's own pid
        field is the machine's, while perf reports threads in ours."""
        names = threads(self.pid)
        tid = {name: t for t, name in names.items()}
        main, dbus = tid["velloro-bridge"], tid["QDBusConnection"]
        standin_pid = self.stack.standin.process.pid
        standin = [t for t in threads(standin_pid) if t != standin_pid]
        fd = None
        if "QNetworkAccessM" in tid:  # Qt's HTTP thread writes the POST
            fd = tcp_fd_to(self.pid, self.stack.standin.port)
            post = [("syscalls:sys_enter_write", tid["QNetworkAccessM"])]
        else:  # the add-on client's worker sends it
            post = [("syscalls:sys_enter_sendto", tid["addon-client"])]
        if self.release == "5.66":
            notify = [("syscalls:sys_exit_sendmsg", dbus)]
        else:
            notify = [(f"syscalls:sys_exit_{call}", main) for call in ("sendto", "sendmsg", "sendmmsg")]
        marks = {"in": [("syscalls:sys_exit_recvmsg", dbus)], "post": post,
                 "reply": [("syscalls:sys_exit_sendto", t) for t in standin], "notify": notify}
        return marks, fd

    def shares(self, kind, count, folder):
        """The bridge's share of each request, µs, from a light perf trace."""
        marks_of, fd = self.events()
        data = Path(folder) / f"{self.label}-{kind}.data"
        traced = sorted({t for pairs in marks_of.values() for _, t in pairs})
        command = ["perf", "record", "-q", "-k", "mono", "-m", "4096", "-o", str(data),
                   "-t", ",".join(map(str, traced))]
        for event in sorted({e for pairs in marks_of.values() for e, _ in pairs}):
            command += ["-e", event]
            if event == "syscalls:sys_enter_write" and fd is not None:
                command += ["--filter", f"fd == {fd}"]
        which = {}
        for mark, pairs in marks_of.items():
            for pair in pairs:
                which.setdefault(pair, []).append(mark)
        perf = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.5)
        windows = []
        self.loop(kind, count, windows)
        time.sleep(0.2)
        perf.send_signal(signal.SIGINT)
        perf.wait()
        script = subprocess.run(["perf", "script", "-i", str(data), "-F", "tid,time,event"],
                                capture_output=True, text=True).stdout
        points = []  # (time, mark)
        for line in script.splitlines():
            fields = line.split()
            if len(fields) < 3:
                continue
            t, moment, event = int(fields[0]), float(fields[1].rstrip(":")), fields[2].rstrip(":")
            for mark in which.get((event, t), []):
                points.append((moment, mark))
        points.sort()
        result = []
        for started, ended in windows:
            inside = [(m, k) for m, k in points if started <= m <= ended]
            posts = [m for m, k in inside if k == "post"]
            if not posts:
                continue
            post = posts[0]
            arrivals = [m for m, k in inside if k == "in" and m <= post]
            replies = [m for m, k in inside if k == "reply" and m >= post]
            if not arrivals or not replies:
                continue
            reply = replies[-1]
            written = [m for m, k in inside if k == "notify" and m >= reply]
            if written:
                result.append(1e6 * ((post - arrivals[-1]) + (written[-1] - reply)))
        if not result:
            sys.exit(f"{self.label}: no request could be read from the trace")
        return result


def bench_bridge(args):
    print(f"\n2. The bridge's share of a round trip and its CPU per request (µs; median [min – max] "
          f"over {args.runs} runs of the per-run medians; ratios taken within a run)")
    builds = [("new", args.bridge)] + ([("old", args.old)] if args.old else [])
    with tempfile.TemporaryDirectory() as folder:
        for release in ("5.82", "5.66"):
            stacks = {label: Bridged(label, path, release) for label, path in builds}
            try:
                idle = {label: s.idle_rate() for label, s in stacks.items()}
                for kind, (_, _, share) in KINDS.items():
                    count = max(30, int(args.requests * share))
                    figures = {label: {"share": [], "cpu": [], "direct": [], "direct_cpu": [],
                                       "over_direct": []} for label in stacks}
                    for run in range(args.runs):
                        order = list(stacks) if run % 2 == 0 else list(reversed(stacks))
                        for label in order:
                            s = stacks[label]
                            f = figures[label]
                            f["cpu"].append(s.cpu_per_request(kind, count, idle[label]))
                            shares = s.shares(kind, count, folder)
                            direct = run_client(args.clients, "curl", s.stack.standin.port, kind, count)
                            f["share"].append(statistics.median(shares))
                            f["direct"].append(direct["median_us"])
                            f["direct_cpu"].append(direct["cpu_us"])
                            f["over_direct"].append(f["share"][-1] / direct["median_us"])
                    print(f"  bluez-sim {release} ({'signals' if release == '5.66' else 'notify socket'}), "
                          f"{kind}, {count} requests per run:")
                    for label, f in figures.items():
                        print(f"    {label}: share {spread(f['share'])}   ×direct {spread(f['over_direct'])}"
                              f"   CPU/request {spread(f['cpu'])}")
                    print(f"    direct libcurl exchange: {spread(figures['new']['direct'])}, "
                          f"its CPU {spread(figures['new']['direct_cpu'])}")
                    if "old" in figures:
                        new, old = figures["new"], figures["old"]
                        print(f"    new/old: share {spread([a / b for a, b in zip(new['share'], old['share'])])}"
                              f"   CPU {spread([a / b for a, b in zip(new['cpu'], old['cpu'])])}")
            finally:
                for s in stacks.values():
                    s.close()


# --- 3. idle ----------------------------------------------------------------------

def switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            for line in Path(f"/proc/{pid}/task/{task}/status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def rss_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def bench_idle(args):
    print("\n3. Idle, advertising with no phone (bluez-sim 5.82), 20 s, both builds over the same seconds")
    builds = [("new", args.bridge)] + ([("old", args.old)] if args.old else [])
    stacks = {}
    try:
        for label, path in builds:
            stacks[label] = Stack(path, simulator_args=("--version", "5.82"))
            stacks[label].__enter__()
            assert stacks[label].sim.wait("advertising", 15)
        time.sleep(3)
        before = {l: (schedstat_ns(s.bridge.pid), switches(s.bridge.pid)) for l, s in stacks.items()}
        started = time.monotonic()
        time.sleep(20)
        seconds = time.monotonic() - started
        for label, s in stacks.items():
            pid = s.bridge.pid
            cpu = (schedstat_ns(pid) - before[label][0]) / seconds / 1e6
            wakes = (switches(pid) - before[label][1]) / seconds
            print(f"  {label}: CPU {cpu:.2f} ms/s, wake-ups {wakes:.2f}/s, RSS {rss_mib(pid):.1f} MiB, "
                  f"threads {len(threads(pid))}")
    finally:
        for s in stacks.values():
            s.__exit__(None, None, None)


def in_private_pid_namespace():
    """Reruns this program in a pid namespace of its own, where the bridges'
    Anki watchers see only the bench's processes: on a shared machine an
    Anki of someone else's that ends would end them. Needs root, as perf
    does."""
    if os.environ.get("VELLORO_BENCH_NAMESPACE"):
        return
    os.environ["VELLORO_BENCH_NAMESPACE"] = "1"
    os.execvp("unshare", ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, *sys.argv])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bridge")
    parser.add_argument("--clients", required=True, help="the bench_addon_clients program")
    parser.add_argument("--old", help="another velloro-bridge build to run beside this one")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--requests", type=int, default=200, help="1 KB requests per run")
    parser.add_argument("--skip", default="", help="sections to leave out: clients,bridge,idle")
    args = parser.parse_args()
    in_private_pid_namespace()
    skip = set(filter(None, args.skip.split(",")))
    if "clients" not in skip:
        bench_clients(args)
    if "bridge" not in skip:
        bench_bridge(args)
    if "idle" not in skip:
        bench_idle(args)


if __name__ == "__main__":
    main()
