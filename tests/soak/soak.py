#!/usr/bin/python3
"""Soak: two phones relaying at once through the real velloro-bridge, with
a fault every few seconds, for a bounded time. Not part of the default
test run.

    cmake --build build --target soak        # 600 s, the defaults below

or by hand, with the test kit and the simulator on the module path:

    PYTHONPATH=tests/kit:tools/bluez-sim:tools/addon-standin \
    VELLORO_BRIDGE=build/app/velloro-bridge /usr/bin/python3 tests/soak/soak.py --seconds 600

The simulator plays bluetoothd 5.82 (each phone's own notify socket) unless
--version says otherwise. One phone is bonded: bluetoothd keeps its
subscription while it is away, so at its return it calls nothing and the
phone has no socket of its own. Such a phone is served only while no other
phone is connected (a value for it could reach any phone whose
subscription bluetoothd still holds), so it comes back first, is served
alone, and then its app turns notifications off and on, which gives it a
socket; the unbonded phone joins in between. Both phones ask at the same
time; every
request must get exactly its own reply, and no phone any other phone's
(where bluetoothd notifies every subscriber, before 5.76, a phone hears the
other's replies too, and those are set aside). Each fault hits a large reply
in the middle. Memory and open descriptors at the end must stay within a
small margin of their values after warm-up. Exits non-zero on any failure.
"""

import argparse
import os
import random
import sys
import time

import dbus
from velloro_testkit import CONNECTED, wait_until
from velloro_testkit.measure import figure, open_descriptors, proc_status
from velloro_testkit.stack import Stack
from velloro_testkit.standin import pattern, steer

LARGE = 2 * 1024 * 1024


class Phone:
    """One simulated phone, its connection and its tally."""

    def __init__(self, soak, name, address, bonded):
        self.soak = soak
        self.name = name
        self.address = address
        self.bonded = bonded
        self.link = None
        self.requests = 0
        self.error_replies = 0
        self.subscribed_at = 0  # the order of subscriptions: bluez#1452 takes the oldest socket

    def connect(self):
        sim = self.soak.sim
        if not sim.wait("advertising", 30):
            raise AssertionError("no advertising from the bridge")
        self.finish_link()
        self.link = sim.connect(self.address, mtu=self.soak.rng.choice([185, 517]),
                                bonded=self.bonded)
        self.subscribe()

    def subscribe(self):
        self.link.subscribe()
        self.soak.subscriptions += 1
        self.subscribed_at = self.soak.subscriptions

    def resubscribe(self):
        self.link.unsubscribe()
        self.subscribe()

    def alone(self):
        """One request and its reply while no other phone is connected."""
        self.answer(self.ask())

    def finish_link(self):
        """What the ended connection received whole: at most the large reply
        that was under way when it ended (the simulated phone keeps frames
        it completed across a reconnect)."""
        if self.link is None:
            return
        try:
            frames = self.link.frames()
        except dbus.DBusException:
            return  # a new bluetoothd knows no device of the old one
        for frame in frames:
            if frame != pattern(LARGE):
                self.soak.misdelivered += 1
                raise AssertionError(f"{self.name} got a reply not its own ({len(frame)} bytes, "
                                     f"{frame[:40]!r}…) before {self.soak.last_fault}")

    def reconnect(self):
        self.finish_link()
        self.link = self.link.reconnect(mtu=self.soak.rng.choice([185, 517]))

    def leave(self):
        self.link.disconnect()
        time.sleep(0.2)  # no phone comes back faster (a stale tail could still be on its way)

    def ask(self):
        """Writes one request; returns its expected reply."""
        n = self.requests
        self.requests += 1
        body = f"{self.name} {n} {'y' * self.soak.rng.randrange(0, 3000)}"
        result = self.link.write_frame(steer(body=body, delay_ms=self.soak.rng.randrange(0, 50)))
        if result:
            raise AssertionError(f"{self.name}'s request {n}: ATT error {result}")
        return body.encode()

    def answer(self, expected):
        """Takes frames until the reply to the request asked last; fails on
        anything that is not the phone's own."""
        while True:
            try:
                [reply] = self.link.wait_frames(1, timeout=30)
            except dbus.DBusException as error:
                raise AssertionError(
                    f"{self.name}'s request {self.requests - 1} lost after "
                    f"{self.soak.last_fault}: {error.get_dbus_message()}; the phone holds "
                    f"{self.link.received()}") from None
            if reply == expected:
                return
            if reply.startswith(b'{"result":null'):
                self.error_replies += 1  # the add-on was restarting
                return
            if self.soak.hears_the_other and self.soak.others_reply(self, reply):
                continue
            self.soak.misdelivered += 1
            raise AssertionError(f"{self.name} got a reply not its own ({len(reply)} bytes, "
                                 f"{reply[:40]!r}…) after {self.soak.last_fault}")


class Soak:
    def __init__(self, stack, rng, hears_the_other):
        self.stack = stack
        self.sim = stack.sim
        self.rng = rng
        self.hears_the_other = hears_the_other
        self.subscriptions = 0
        self.bonded = Phone(self, "bonded", "4C:57:CA:00:00:01", bonded=True)
        self.unbonded = Phone(self, "unbonded", "4C:57:CA:00:00:02", bonded=False)
        self.phones = (self.bonded, self.unbonded)
        self.faults = {}
        self.last_fault = None
        self.misdelivered = 0

    def others_reply(self, phone, reply):
        other = self.unbonded if phone is self.bonded else self.bonded
        return reply.startswith(other.name.encode() + b" ") or reply == pattern(LARGE)

    def connect_all(self, since=None):
        """Both phones connected and subscribed; after a fault that withdrew
        the service (`since`: the event number before it), once the bridge
        has published and advertised again."""
        if since is not None:
            def republished():
                texts = [text for _, text in self.sim.events(since)]
                return all(any(t.startswith(call) and t.endswith(" ok") for t in texts)
                           for call in ("RegisterApplication", "RegisterAdvertisement"))
            wait_until(republished, 30, "the bridge publishing again")
        self.bonded.connect()
        self.bonded_back()

    def bonded_back(self):
        """The bonded phone is back and subscribed, the unbonded one away:
        it is served alone (where its socket's end left its subscription
        unknown, it shows at its first write); then the unbonded phone
        connects, and the bonded phone turns notifications off and on."""
        self.bonded.alone()
        self.unbonded.connect()
        self.bonded.resubscribe()
        self.wait_connected()

    def wait_connected(self):
        wait_until(lambda: self.stack.status() == CONNECTED, 20,
                   lambda: f"connected status after {self.last_fault} "
                           f"(the status file says {self.stack.status()!r})")

    def traffic(self):
        """Both phones ask, then both take their replies."""
        expected = [(phone, phone.ask()) for phone in self.phones]
        for phone, reply in expected:
            phone.answer(reply)

    def fault(self):
        """Starts a large reply for one phone and breaks something once part
        of it is out."""
        name = self.rng.choice(["leave", "bonded-return", "bluez#1452", "power", "vanish",
                                "addon"])
        self.faults[name] = self.faults.get(name, 0) + 1
        self.last_fault = name
        phone = {"leave": self.unbonded, "bonded-return": self.bonded,
                 "bluez#1452": self.bonded}.get(name) or self.rng.choice(self.phones)
        # When the unbonded phone leaves, bluetoothd closes the oldest
        # socket, whoever holds it (bluez#1452): that is the bonded phone's
        # only where this fault is meant to hit it.
        older, younger = self.unbonded, self.bonded
        if name == "bluez#1452":
            older, younger = younger, older
        if older.subscribed_at > younger.subscribed_at:
            younger.resubscribe()
        before = phone.link.received()["bytes"]  # counted since the phone connected
        phone.link.write_frame(steer(body_size=LARGE))
        wait_until(lambda: phone.link.received()["bytes"] > before + 256 * 1024, 30,
                   "a large reply under way")
        since = max((seq for seq, _ in self.sim.events()), default=0)
        if name == "leave":
            phone.leave()
            phone.connect()
        elif name in ("bonded-return", "bluez#1452"):
            if name == "bluez#1452":
                self.unbonded.leave()  # closes the bonded phone's socket mid-reply
                time.sleep(2.5)  # the victim stays a while before it leaves
                phone.leave()
            else:
                phone.leave()
                self.unbonded.leave()
            phone.reconnect()
            phone.subscribe()  # bluetoothd kept the subscription: calls nothing
            self.bonded_back()
        elif name == "power":
            self.sim.set_powered(False)
            self.sim.set_powered(True)
            self.connect_all(since)
        elif name == "vanish":
            self.sim.vanish()
            self.sim.come_back()
            self.connect_all(since)
        else:
            self.stack.restart_standin()
            phone.answer(pattern(LARGE))  # the large reply still arrives
        self.wait_connected()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--warmup", type=float, default=60)
    parser.add_argument("--fault-every", type=float, default=10)
    parser.add_argument("--margin-kib", type=int, default=4096)
    parser.add_argument("--version", default="5.82", choices=["5.66", "5.72", "5.82"])
    parser.add_argument("--seed", type=int, default=1218)
    parser.add_argument("--bridge-log", help="append the bridge's log lines to this file "
                        "(QT_LOGGING_RULES=velloro.*.debug=true for every request and reply)")
    args = parser.parse_args()
    binary = os.environ.get("VELLORO_BRIDGE")
    if not binary:
        sys.exit("VELLORO_BRIDGE must name the velloro-bridge binary")

    rng = random.Random(args.seed)
    hears_the_other = tuple(map(int, args.version.split("."))) < (5, 76)
    with Stack(binary, ("--version", args.version), bridge_log=args.bridge_log) as stack:
        soak = Soak(stack, rng, hears_the_other)
        soak.connect_all()
        pid = stack.bridge.pid
        started = time.monotonic()
        warm = None
        next_fault = started + args.fault_every
        while time.monotonic() - started < args.seconds:
            soak.traffic()
            now = time.monotonic()
            if now >= next_fault:
                soak.fault()
                next_fault = time.monotonic() + args.fault_every
            if stack.bridge.poll() is not None:
                raise AssertionError(f"velloro-bridge exited with {stack.bridge.returncode}")
            if warm is None and now - started >= args.warmup:
                warm = (proc_status(pid)["VmRSS"], open_descriptors(pid))
        soak.traffic()  # after the last fault too
        end = proc_status(pid)
        end_fds = open_descriptors(pid)
        warm = warm or (end["VmRSS"], end_fds)
        figure("soak", version=args.version, seconds=int(time.monotonic() - started),
               requests="+".join(str(p.requests) for p in soak.phones),
               error_replies=sum(p.error_replies for p in soak.phones),
               misdelivered=soak.misdelivered,
               faults=",".join(f"{name}:{count}" for name, count in sorted(soak.faults.items())),
               warm_rss_kib=warm[0], end_rss_kib=end["VmRSS"], peak_rss_kib=end["VmHWM"],
               warm_fds=warm[1], end_fds=end_fds, threads=end["Threads"])
        if end["VmRSS"] > warm[0] + max(args.margin_kib, warm[0] // 10):
            sys.exit(f"memory grew from {warm[0]} KiB after warm-up to {end['VmRSS']} KiB")
        if end_fds > warm[1]:
            sys.exit(f"open descriptors grew from {warm[1]} after warm-up to {end_fds}")
    print("soak passed")


if __name__ == "__main__":
    main()
