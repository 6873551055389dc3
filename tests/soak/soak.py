#!/usr/bin/python3
"""Soak: continuous traffic through the real velloro-bridge with a fault
every few seconds, for a bounded time. Not part of the default test run.

    cmake --build build --target soak        # 600 s, the defaults below

or by hand, with the test kit and the simulator on the module path:

    PYTHONPATH=tests/kit:tools/bluez-sim:tools/addon-standin \
    VELLORO_BRIDGE=build/app/velloro-bridge /usr/bin/python3 tests/soak/soak.py --seconds 600

Every steady-state request must get exactly its own reply; each fault hits
a large reply in the middle. Memory at the end must stay within a small
margin of memory after warm-up. Exits non-zero on any failure.
"""

import argparse
import os
import random
import sys
import time

import dbus
from velloro_testkit import CONNECTED, wait_until
from velloro_testkit.measure import figure, proc_status
from velloro_testkit.stack import Stack
from velloro_testkit.standin import steer

ADDRESS = "4C:57:CA:00:00:01"


class Soak:
    def __init__(self, stack, rng):
        self.stack = stack
        self.sim = stack.sim
        self.rng = rng
        self.phone = None
        self.requests = 0
        self.error_replies = 0
        self.faults = {}
        self.last_fault = None

    def connect(self, since=None):
        """Connects and subscribes; after a fault that withdrew the service
        (`since` = the event number before it), only once the bridge has
        published and advertised again."""
        if since is not None:
            def republished():
                texts = [text for _, text in self.sim.events(since)]
                return all(any(t.startswith(call) and t.endswith(" ok") for t in texts)
                           for call in ("RegisterApplication", "RegisterAdvertisement"))
            wait_until(republished, 30, "the bridge publishing again")
        if not self.sim.wait("advertising", 30):
            raise AssertionError("no advertising from the bridge")
        self.phone = self.sim.connect(ADDRESS, mtu=self.rng.choice([185, 517]))
        self.phone.subscribe()
        wait_until(lambda: self.stack.status() == CONNECTED, 20, "connected status")

    def one_request(self):
        n = self.requests
        self.requests += 1
        body = f"soak {n} {'y' * self.rng.randrange(0, 3000)}"
        try:
            reply = self.phone.request(steer(body=body, delay_ms=self.rng.randrange(0, 50)),
                                       timeout=30)
        except dbus.DBusException as error:
            raise AssertionError(f"request {n} lost after {self.last_fault}: "
                                 f"{error.get_dbus_message()}; phone holds "
                                 f"{self.phone.received()}") from None
        if reply.startswith(b'{"result":null'):
            self.error_replies += 1  # the add-on was restarting
        elif reply != body.encode():
            raise AssertionError(f"request {n} got someone else's reply ({len(reply)} bytes, "
                                 f"{reply[:40]!r}…) after {self.last_fault}")

    def fault(self):
        """Starts a large reply and breaks something once part of it is out."""
        name = self.rng.choice(["disconnect", "power", "vanish", "addon"])
        self.faults[name] = self.faults.get(name, 0) + 1
        self.last_fault = name
        before = self.phone.received()["bytes"]  # counted since the phone first connected
        self.phone.write_frame(steer(body_size=2 * 1024 * 1024))
        wait_until(lambda: self.phone.received()["bytes"] > before + 256 * 1024, 30,
                   "a large reply under way")
        since = max((seq for seq, _ in self.sim.events()), default=0)
        if name == "disconnect":
            self.phone.disconnect()
            time.sleep(0.2)  # no phone reconnects faster
            self.connect()
        elif name == "power":
            self.sim.set_powered(False)
            self.sim.set_powered(True)
            self.connect(since)
        elif name == "vanish":
            self.sim.vanish()
            self.sim.come_back()
            self.connect(since)
        else:
            self.stack.restart_standin()
            self.phone.wait_frames(1, 30)  # the large reply still arrives


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--warmup", type=float, default=60)
    parser.add_argument("--fault-every", type=float, default=10)
    parser.add_argument("--margin-kib", type=int, default=4096)
    parser.add_argument("--seed", type=int, default=1218)
    args = parser.parse_args()
    binary = os.environ.get("VELLORO_BRIDGE")
    if not binary:
        sys.exit("VELLORO_BRIDGE must name the velloro-bridge binary")

    rng = random.Random(args.seed)
    with Stack(binary) as stack:
        soak = Soak(stack, rng)
        soak.connect()
        started = time.monotonic()
        warm_rss = None
        next_fault = started + args.fault_every
        samples = []
        while time.monotonic() - started < args.seconds:
            soak.one_request()
            now = time.monotonic()
            if now >= next_fault:
                soak.fault()
                next_fault = time.monotonic() + args.fault_every
            if stack.bridge.poll() is not None:
                raise AssertionError(f"velloro-bridge exited with {stack.bridge.returncode}")
            rss = proc_status(stack.bridge.pid)["VmRSS"]
            samples.append(rss)
            if warm_rss is None and now - started >= args.warmup:
                warm_rss = rss
        end = proc_status(stack.bridge.pid)
        warm_rss = warm_rss or samples[0]
        figure("soak", seconds=int(time.monotonic() - started), requests=soak.requests,
               error_replies=soak.error_replies,
               faults=",".join(f"{name}:{count}" for name, count in sorted(soak.faults.items())),
               warm_rss_kib=warm_rss, end_rss_kib=end["VmRSS"], peak_rss_kib=end["VmHWM"],
               threads=end["Threads"])
        if end["VmRSS"] > warm_rss + max(args.margin_kib, warm_rss // 10):
            sys.exit(f"memory grew from {warm_rss} KiB after warm-up to {end['VmRSS']} KiB")
    print("soak passed")


if __name__ == "__main__":
    main()
