#!/usr/bin/env python3
"""The checks of the real-stack run, inside the guest (started by guest.sh).

Starts the stand-in add-on and the peripheral under test on hci0
(velloro-bridge as an ordinary user, or the control peripheral), then plays
the phone on hci1, and a second phone on hci2 (linked to hci3 first, for the
emulator's link handles). Each check writes one line to the results file as
soon as it ends, "PASS <name>" or "FAIL <name>: <why>", so a guest stopped
by its watchdog still reports what it got through; measurements go there as
"FIGURE name key=value ..." lines. Later checks build on the connection that
earlier ones made; each one bounds its own waits.
"""

import argparse
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import dbus
import dbus.mainloop.glib

from phone import (CENTRAL_ADAPTER, PARTNER_ADAPTER, PERIPHERAL_ADAPTER,
                   SECOND_CENTRAL_ADAPTER, SERVICE, Agent, Beacon, Central, Failure, Loop,
                   frame, log, uptime)

BLUETOOTHD = ["/usr/libexec/bluetooth/bluetoothd", "-n", "-d"]
BLUETOOTHD_PID = "/run/vm/bluetoothd.pid"  # written by guest.sh
USER = "anna"  # the ordinary user guest.sh adds; the bridge runs as her

READY = "Bereit — warte aufs iPhone"
CONNECTED = "Verbunden mit iPhone"
BLUETOOTH_OFF = "Bluetooth ist aus"
ADDON_DOWN = {"result": None, "error": "Anki antwortet nicht. Läuft es gerade?"}
LARGE_REPLY = 150_000
RENAMED = "velloro-renamed"


def pattern(size):
    """The stand-in's body for "body_size": byte i is i % 251."""
    return (bytes(range(251)) * (size // 251 + 1))[:size]


def message(size):
    """A JSON request of exactly size bytes, with two-byte characters in it."""
    head = json.dumps({"action": "deckNames", "note": ""}, ensure_ascii=False)
    room = size - len(head)
    return head.replace('""', '"' + "ü" * (room // 2) + "x" * (room % 2) + '"').encode()


def refused_send(line):
    """Whether an strace line shows a send the kernel did not take whole:
    EAGAIN, or a sendmmsg that returned fewer messages than its vlen."""
    if "EAGAIN" in line:
        return True
    batch = re.search(r"^sendmmsg\(.*, (\d+), [A-Z_|0]+\) += (\d+)$", line.strip())
    return bool(batch) and int(batch.group(2)) < int(batch.group(1))


class Results:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")

    def check(self, name, action, known_fault=None):
        """Runs one check and records it; True when it passed. A check with a
        known_fault (a reported fault not mended yet) that fails is recorded
        as KNOWN, which the harness shows but does not count as a failure."""
        started = uptime()
        log(f"check: {name}")
        try:
            action()
            line = f"PASS {name} ({uptime() - started:.1f} s)"
            if known_fault:
                line += f" [known fault no longer seen: {known_fault}]"
        except Exception as error:  # a check's fault never stops the run
            verdict = "KNOWN" if known_fault else "FAIL"
            line = f"{verdict} {name}: {type(error).__name__}: {error}"
        self.write(line)
        return line.startswith("PASS")

    def write(self, line):
        log(line)
        self.file.write(line + "\n")
        self.file.flush()
        os.fsync(self.file.fileno())


class StatusFile:
    """The bridge's status file: timestamp, status text, "Anki-Port: N"."""

    def __init__(self, path, port):
        self.path = path
        self.port = port

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                return f.read().decode("utf-8").split("\n")
        except (OSError, UnicodeDecodeError):
            return None

    def wait_for(self, loop, text, timeout=30):
        loop.wait_for(lambda: (self.lines() or [None, None])[1:2] == [text], timeout,
                      f"status {text!r} in the status file (it holds {self.lines()!r})")
        lines = self.lines()
        if len(lines) != 4 or lines[3] != "":
            raise Failure(f"not three lines each ended by a line feed: {lines!r}")
        if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", lines[0]):
            raise Failure(f"timestamp {lines[0]!r}")
        if lines[2] != f"Anki-Port: {self.port}":
            raise Failure(f"third line {lines[2]!r}")


class Addon:
    """The stand-in add-on, as the bridge's user: Anki and its add-on run
    as the desktop's user, and the bridge sends nothing to a listener of
    another account. Restarted on the port its first start chose. Its log
    of requests is kept where that user can write, and copied beside the
    other logs at the end."""

    def __init__(self, logs):
        self.account = pwd.getpwnam(USER)
        folder = "/run/vm/addon"
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, self.account.pw_uid, self.account.pw_gid)
        self.log = os.path.join(folder, "requests.log")
        self.kept = os.path.join(logs, "addon-requests.log")
        self.port = 0
        self.process = None

    def start(self):
        account = self.account
        self.process = subprocess.Popen(
            [sys.executable, "addon_standin.py", "--port", str(self.port), "--log", self.log],
            stdout=subprocess.PIPE, text=True, user=account.pw_uid, group=account.pw_gid,
            extra_groups=[])
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            raise Failure(f"stand-in add-on said {line!r}")
        self.port = int(line.split()[1])

    def received(self, body):
        """True once a request with this body is in the stand-in's log."""
        try:
            with open(self.log) as f:
                return any(json.loads(line).get("body_hex") == body.hex() for line in f)
        except OSError:
            return False

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)

    def keep_log(self):
        if os.path.exists(self.log):
            shutil.copy(self.log, self.kept)


class Subject:
    """The peripheral under test on hci0, in a home of its own whose add-on
    configuration names the stand-in's port. No display, no session bus. The
    bridge runs as an ordinary user, as on a desktop: the system bus policy
    then has to let its calls and its signals to bluetoothd through."""

    def __init__(self, target, port, logs):
        self.target = target
        home = "/run/vm/home"
        data = os.path.join(home, ".local/share")
        config = os.path.join(data, "Anki2/addons21/velloro_connect/user_files")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "config.json"), "w") as f:
            json.dump({"port": port}, f)
        runtime = "/run/vm/runtime"
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=runtime)
        env.pop("DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        user = {}
        if target == "bridge":
            # A binary brought over the share, else the installed package's.
            command = ["./velloro-bridge"] if os.path.exists("velloro-bridge") else ["velloro-bridge"]
            self.status = StatusFile(os.path.join(data, "VelloroBridge/status.txt"), port)
            account = pwd.getpwnam(USER)
            for folder in (home, runtime):
                for where, dirs, files in os.walk(folder):
                    for name in [where] + [os.path.join(where, n) for n in dirs + files]:
                        os.chown(name, account.pw_uid, account.pw_gid)
            env.update(USER=USER, LOGNAME=USER)
            user = dict(user=account.pw_uid, group=account.pw_gid, extra_groups=[])
        else:
            command = [sys.executable, "peripheral.py", "--port", str(port)]
            self.status = None  # the control keeps no status file
        self.log = open(os.path.join(logs, f"{target}.log"), "w")
        self.command, self.env, self.user = command, env, user
        self.process = subprocess.Popen(command, env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT, **user)

    def alive(self):
        code = self.process.poll()
        if code is not None:
            self.log.flush()
            with open(self.log.name, errors="replace") as f:
                tail = " | ".join(f.read().splitlines()[-5:])
            raise Failure(f"{self.target} exited with {code}: {tail}")

    def log_lines(self):
        """What the subject has logged so far."""
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read().splitlines()

    def uid(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(next(line for line in f if line.startswith("Uid:")).split()[1])


def cpu_ms(pid):
    """User and system CPU time of a process so far, in milliseconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def bluetoothd_pid():
    with open(BLUETOOTHD_PID) as f:
        return int(f.read())


def bluetoothd_version():
    out = subprocess.run([BLUETOOTHD[0], "--version"], capture_output=True, text=True,
                         timeout=10).stdout.strip()
    return tuple(int(part) for part in out.split("."))


def advertising_instances():
    """How many advertising instances hci0's controller holds."""
    info = subprocess.run(["btmgmt", "--index", "0", "advinfo"], capture_output=True,
                          text=True, timeout=10).stdout
    found = re.search(r"Instances list with (\d+) item", info)
    return int(found.group(1)) if found else 0


class Run:
    def __init__(self, target, results, logs):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.loop = Loop()
        bus = dbus.SystemBus()
        self.central = Central(bus, self.loop, CENTRAL_ADAPTER, "first phone")
        self.second = Central(bus, self.loop, SECOND_CENTRAL_ADAPTER, "second phone")
        self.stand_in = None  # an advertisement of the service by the harness
        self.results = Results(results)
        with open("/etc/os-release") as f:
            self.suite = re.search(r"^VERSION_CODENAME=(\S+)", f.read(), re.M).group(1)
        self.version = bluetoothd_version()
        # From 5.76 bluetoothd sends what one phone's notify socket carries to
        # that phone alone; before, to every subscribed phone.
        self.per_device = self.version >= (5, 76)
        log(f"{self.suite}: bluetoothd {'.'.join(map(str, self.version))}")
        self.target = target
        self.logs = logs
        self.addon = Addon(logs)
        self.addon.start()
        log(f"stand-in add-on on port {self.addon.port}")
        self.central.set_powered(PERIPHERAL_ADAPTER, True)
        self.subject = Subject(target, self.addon.port, logs)

    def check(self, name, action, known_fault=None):
        return self.results.check(name, action, known_fault)

    def check_status(self, when, text, known_fault=None, timeout=30):
        """A check of the status file, for a subject that keeps one."""
        status = self.subject.status
        if status:
            self.check(f"status file shows {text!r} {when}",
                       lambda: status.wait_for(self.loop, text, timeout), known_fault)

    def relays(self, pieces=((None, "request"),), size=400, central=None, timeout=30):
        request = message(size)
        reply = (central or self.central).exchange(request, pieces, timeout)
        if reply != request:
            raise Failure(f"reply {reply[:80]!r}… ({len(reply)} bytes) "
                          f"for a request of {len(request)} bytes")

    def reach(self):
        """Scans for the service afresh, connects and subscribes."""
        self.central.forget()
        self.central.discover()
        self.central.connect()
        self.central.subscribe()

    def launch(self):
        def advertises():
            self.loop.wait_for(lambda: self.subject.alive() or advertising_instances(), 40,
                               "advertising instance on hci0")
        if not self.check("peripheral advertises on hci0", advertises):
            return False
        if self.target == "bridge":
            def ordinary():
                if self.subject.uid() != pwd.getpwnam(USER).pw_uid:
                    raise Failure(f"the bridge runs as uid {self.subject.uid()}")
            self.check(f"bridge runs as the ordinary user {USER} (every later relay "
                       "passes the system bus policy)", ordinary)
        self.check_status("after launch", READY)
        self.central.set_powered(CENTRAL_ADAPTER, True)

        def found():
            properties = self.central.discover()
            name, computer = str(properties.get("Name")), socket.gethostname()
            if name != computer:
                raise Failure(f"advertised name {name!r}, computer's name {computer!r}")
        if not self.check("advertisement found by service UUID carries the computer's name",
                          found):
            return False

        def connects():
            self.central.connect()
            self.central.subscribe()
        if not self.check("central connects and subscribes", connects):
            return False
        self.check_status("after subscribing", CONNECTED)
        return True

    def relay(self):
        # The ATT MTU is 185: a write without response carries at most 182
        # bytes; a longer write with response goes as a long write (prepared
        # writes), up to 512 bytes, the limit of an attribute value.
        cases = [
            ("one write with response", 170, ((None, "request"),)),
            ("one long write with response", 500, ((None, "request"),)),
            ("one write without response", 178, ((None, "command"),)),
            ("writes with response, length prefix split", 1200,
             ((1, "request"), (2, "request"), (500, "request"), (180, "request"),
              (500, "request"), (None, "request"))),
            ("many writes without response", 1000,
             ((3, "command"), (17, "command"), (182, "command"), (182, "command"),
              (182, "command"), (182, "command"), (182, "command"), (None, "command"))),
            ("mixed write types", 600, ((4, "command"), (500, "request"), (None, "command"))),
        ]
        for name, size, pieces in cases:
            self.check(f"request frame in {name} gives the reply frame",
                       lambda pieces=pieces, size=size: self.relays(pieces, size))

        def large():
            started = time.monotonic()
            request = json.dumps({"standin": {"body_size": LARGE_REPLY}}).encode()
            daemon = bluetoothd_pid()
            before = cpu_ms(self.subject.process.pid), cpu_ms(daemon)
            reply = self.central.exchange(request, timeout=90)
            after = cpu_ms(self.subject.process.pid), cpu_ms(daemon)
            log(f"large reply: {len(reply)} bytes in {time.monotonic() - started:.1f} s, "
                f"largest notification {self.central.largest_notification} bytes")
            # The phone's pause after the frame is in both; bluetoothd's share
            # also holds the phone's side of the link (one daemon serves both).
            mb = LARGE_REPLY / 1e6
            self.results.write(
                f"FIGURE vm_cpu suite={self.suite} target={self.target} "
                f"bytes={LARGE_REPLY} seconds={time.monotonic() - started:.1f} "
                f"bridge_ms_per_mb={(after[0] - before[0]) / mb:.0f} "
                f"bluetoothd_ms_per_mb={(after[1] - before[1]) / mb:.0f}")
            expected = pattern(LARGE_REPLY)
            if reply != expected:
                first = next((i for i, (a, b) in enumerate(zip(reply, expected)) if a != b),
                             min(len(reply), LARGE_REPLY))
                raise Failure(f"{len(reply)} bytes, first difference at byte {first}")
        self.check(f"reply of {LARGE_REPLY} bytes arrives whole and in order", large)

    def addon_down(self):
        def answers_in_german():
            self.addon.stop()
            try:
                reply = self.central.exchange(b'{"action":"deckNames"}', timeout=40)
                try:
                    answer = json.loads(reply.decode("utf-8"))
                except ValueError:
                    raise Failure(f"reply is no JSON: {reply[:200]!r}")
                if answer != ADDON_DOWN:
                    raise Failure(f"reply {answer!r}")
            finally:
                self.addon.start()
        self.check("add-on down gives the German error reply", answers_in_german)
        self.check("add-on back: the next request is relayed", self.relays)

    def reconnect(self):
        self.check("central disconnects", self.central.disconnect)
        self.check_status("after the central left", READY)

        def again():
            self.reach()
            self.relays(((10, "request"), (None, "request")))
        self.check("central reconnects and the next request is relayed", again)
        self.check_status("after subscribing again", CONNECTED)

    def walk_away(self):
        """The phone leaves in the middle of a long reply and comes back."""
        def leaves():
            request = json.dumps({"standin": {"body_size": LARGE_REPLY}}).encode()
            self.central.write(frame(request), "request")
            self.loop.wait_for(lambda: len(self.central.inbox) > 20_000, 30,
                               "first part of the reply")
            self.central.disconnect()
            log(f"left after {len(self.central.inbox)} bytes of the reply")
            self.reach()
            self.relays()
        self.check("central leaving during a long reply: after reconnecting the next "
                   "request gets its own reply", leaves)

    def two_phones(self):
        try:
            self.beside_another()
        finally:
            self.alone_again()

    def alone_again(self):
        """After the two-phone checks, whatever their outcome: the second phone
        and its partner gone, the first phone connected and subscribed."""
        first, second = self.central, self.second
        try:
            if self.stand_in:
                self.stand_in.unregister()
        except dbus.DBusException as error:
            log(f"stand-in advertisement: {error}")
        for path in (second.device, second.partner):
            try:
                if path:
                    dbus.Interface(self.central.bus.get_object("org.bluez", path),
                                   "org.bluez.Device1").Disconnect()
            except dbus.DBusException as error:
                log(f"second phone: {error}")
        for path in (SECOND_CENTRAL_ADAPTER, PARTNER_ADAPTER):
            try:
                first.set_powered(path, False)
            except dbus.DBusException as error:
                log(f"{path}: {error}")
        try:
            self.back(first)
            self.subject.status.wait_for(self.loop, CONNECTED, 10)
        except Exception as error:  # the next checks report what is left broken
            log(f"first phone not back: {error}")

    def beside_another(self):
        """A second phone beside the first: subscriptions reported as they
        happen, no phone ever given another's reply, and, where bluetoothd
        delivers a notify socket's bytes to its own phone (5.76 on), each
        phone's own replies, its own unsubscription, refusals from a full
        socket and no stale tail for a phone back at once. Leaves the first
        phone connected and subscribed, the second gone."""
        first, second = self.central, self.second
        status = self.subject.status

        def partner():
            for path in (SECOND_CENTRAL_ADAPTER, PARTNER_ADAPTER):
                first.set_powered(path, True)
            second.partner = second.link_partner(PARTNER_ADAPTER)
        if not self.check("second phone's controller links to a partner first "
                          "(the emulator's link handles)", partner):
            return

        def off():
            tracer = self.traced("only-subscriber-off")
            self.loop.pause(1)  # attached
            try:
                first.unsubscribe()
                status.wait_for(self.loop, READY, 10)
            finally:
                tracer.terminate()
        self.check("the only subscriber unsubscribing is reported", off)

        def joins():
            second.forget()
            second.discover(timeout=20)
            second.connect()
        if not self.check("second phone finds the service while the first is connected, "
                          "and connects without subscribing", joins):
            # The controller stops advertising at a connection; to test the
            # rest, the harness advertises the service on hci0 in the
            # bridge's place.
            def helped():
                self.stand_in = Beacon(first.bus, "/vm/stand_in_advertisement", [SERVICE])
                self.stand_in.register(self.loop, PERIPHERAL_ADAPTER)
                second.forget()
                second.discover()
                second.connect()
            if not self.check("second phone connects once the harness advertises the "
                              "service on hci0 in the bridge's place", helped):
                return

        def reported():
            first.subscribe()
            status.wait_for(self.loop, CONNECTED, 5)
        self.check("first phone's subscription is reported at once, before any write, "
                   "with a stranger connected", reported)

        def stranger():
            request = message(300)
            second.write(frame(request), "request")
            self.loop.pause(3)  # the stand-in answers within milliseconds
            if first.inbox:
                raise Failure(f"{len(first.inbox)} bytes of the stranger's reply reached "
                              f"the subscribed phone: {bytes(first.inbox[:40])!r}…")
            self.relays(size=200)
        self.check_settled("a stranger's reply never reaches the subscribed phone, which "
                           "gets its own", stranger, [first])

        def both():
            second.subscribe()
            status.wait_for(self.loop, CONNECTED, 5)
            for phone, other, size in ((first, second, 250), (second, first, 350)):
                self.relays(size=size, central=phone)
                if not self.per_device:
                    # bluetoothd before 5.76 notifies every subscriber: the
                    # other phone hears the same frame, whole.
                    heard = self.loop.wait_for(other.take_frame, 10, "the frame at the other phone")
                    if heard != message(size):
                        raise Failure(f"the other phone heard {len(heard)} bytes of a "
                                      f"{size}-byte reply")
        self.check_settled("with two phones subscribed, each phone's request gets its reply",
                           both, [first, second])
        if not self.per_device:
            self.cut_short(first, second)
            self.check("first phone leaves; the second relays on",
                       lambda: self.leave(first, second))
            return

        def own():
            requests = {first: message(300), second: message(420)}
            for phone, request in requests.items():
                phone.write(frame(request), "request")
            for phone, request in requests.items():
                reply = self.loop.wait_for(phone.take_frame, 30, f"{phone.name}'s reply")
                if reply != request:
                    raise Failure(f"{phone.name} got {len(reply)} bytes for its request of "
                                  f"{len(request)}")
            self.loop.pause(1)
            for phone in requests:
                if phone.inbox:
                    raise Failure(f"{phone.name} got {len(phone.inbox)} more bytes")
        self.check_settled("each phone receives only its own replies, asked at the same time",
                           own, [first, second])

        self.slow_reader(first, second)
        self.back_at_once(first, second)
        self.held_beside(first, second)

        def one_leaves():
            tracer = self.traced("one-of-two-off")
            self.loop.pause(1)  # attached
            try:
                first.unsubscribe()
                self.relays(size=150, central=second)
            finally:
                tracer.terminate()
            if first.inbox:
                raise Failure(f"the unsubscribed phone got {len(first.inbox)} bytes")
            if self.current_status() != CONNECTED:
                raise Failure(f"status {self.current_status()!r} while the other phone is "
                              "subscribed")
            first.subscribe()
            status.wait_for(self.loop, CONNECTED, 5)
        self.check_settled("one phone unsubscribing, the other stays subscribed and relays, "
                           "and the status stays connected", one_leaves, [first, second])
        # The first phone's socket is now the younger one (it subscribed again
        # just now), and bluetoothd closes the oldest socket of the
        # characteristic when any unbonded phone leaves (bluez#1452): the
        # second phone's, whose CCC stays on. Once it is the only phone
        # connected, signals reach it alone.
        self.check("first phone leaves; the second relays on",
                   lambda: self.leave(first, second))

    def back(self, phone):
        """phone connected and subscribed again, found by a new scan if
        bluetoothd has dropped the device (an unbonded device it no longer
        sees goes after 30 s)."""
        try:
            connected = phone.device_property("Connected")
        except dbus.DBusException:
            phone.forget()
            phone.discover()
            connected = False
        if not connected:
            phone.connect()
        if not phone.characteristic_property(phone.response, "Notifying"):
            phone.subscribe()

    def traced(self, name, every_thread=False):
        """strace on the bridge's main thread (its Bluetooth side), or on all
        its threads, for the guest's logs: what it read, sent and closed
        while a check ran."""
        return subprocess.Popen(
            ["strace", "-qq", "-tt", "-s", "120"] + (["-f"] if every_thread else []) +
            ["-e", "trace=recvfrom,recvmsg,read,close,shutdown,sendto,sendmsg,sendmmsg",
             "-o", os.path.join(self.logs, f"bridge-strace-{name}.log"),
             "-p", str(self.subject.process.pid)])

    def settle(self, *phones):
        """After a failed check: every phone subscribed again and nothing more
        arriving, so the next check starts clean."""
        for phone in phones:
            try:
                self.back(phone)
            except Exception as error:  # the next checks show what is left broken
                log(f"{phone.name} not settled: {error}")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            sizes = [len(phone.inbox) for phone in phones]
            self.loop.pause(2)
            if sizes == [len(phone.inbox) for phone in phones]:
                break
        for phone in phones:
            phone.inbox.clear()

    def check_settled(self, name, action, phones, known_fault=None):
        """A check after which, should it fail, the phones are settled."""
        passed = self.check(name, action, known_fault)
        if not passed:
            self.settle(*phones)
        return passed

    def leave(self, leaving, staying):
        """leaving disconnects; staying must go on relaying; then staying
        leaves and leaving comes back, connected and subscribed."""
        leaving.disconnect()
        self.loop.pause(1)
        try:
            self.relays(size=180, central=staying)
        finally:
            staying.disconnect()
            self.back(leaving)
            self.subject.status.wait_for(self.loop, CONNECTED, 10)

    def current_status(self):
        return (self.subject.status.lines() or [None, None])[1]

    def cut_short(self, leaving, staying):
        """Where bluetoothd notifies every subscriber, a phone that leaves in
        the middle of its reply leaves the other phone holding the reply's
        start: the bridge finishes that frame, so the other phone's own
        reply after it arrives whole."""
        def whole():
            request = json.dumps({"standin": {"body_size": LARGE_REPLY}}).encode()
            leaving.write(frame(request), "request")
            self.loop.wait_for(lambda: len(staying.inbox) > 20_000, 30,
                               "the start of the reply at the other phone")
            leaving.disconnect()
            log(f"left with {len(staying.inbox)} bytes of its reply at the other phone")
            own = message(240)
            staying.write(frame(own), "request")
            theirs = self.loop.wait_for(staying.take_frame, 30, "frame of the cut reply")
            if theirs != pattern(LARGE_REPLY):
                raise Failure(f"the other phone's first frame has {len(theirs)} bytes, not "
                              f"the {LARGE_REPLY} of the reply it heard begin")
            mine = self.loop.wait_for(staying.take_frame, 30, "the other phone's own reply")
            if mine != own:
                raise Failure(f"the other phone got {len(mine)} bytes for its request of "
                              f"{len(own)}")
            self.back(leaving)
            self.subject.status.wait_for(self.loop, CONNECTED, 10)
            staying.inbox.clear()  # it heard the first phone's subscription come back
        self.check_settled("a phone leaving mid-reply: the other phone's next reply arrives "
                           "whole", whole, [leaving, staying])

    def held_beside(self, away, other):
        """A phone unsubscribes and then asks: its reply is held for its
        return, and the other phone's replies go on meanwhile."""
        def flows():
            away.unsubscribe()
            request = message(260)
            away.write(frame(request), "request")
            self.loop.wait_for(lambda: self.addon.received(request), 10,
                               "the unsubscribed phone's request at the add-on")
            for n in range(3):  # the add-on answers at once: the reply is held by now
                self.relays(size=150 + n, central=other, timeout=5)
            if self.current_status() != CONNECTED:
                raise Failure(f"status {self.current_status()!r} while the other phone is "
                              "subscribed")
            away.subscribe()
            reply = self.loop.wait_for(away.take_frame, 10, "the held reply")
            if reply != request:
                raise Failure(f"{len(reply)} bytes held for a request of {len(request)}")
            self.loop.pause(0.3)
            for phone in (away, other):
                if phone.inbox:
                    raise Failure(f"{phone.name} got {len(phone.inbox)} more bytes")
        self.check_settled("a phone unsubscribed with a reply held: the other phone's "
                           "replies still flow", flows, [away, other])

    def slow_reader(self, phone, other):
        """bluetoothd stops reading while a large reply goes out: the bridge's
        socket fills, its sends are refused (counted by strace: a send that
        fails with EAGAIN, or a sendmmsg that takes fewer messages than it
        was given), and once bluetoothd reads again every byte arrives in
        order."""
        def refused():
            size = 60_000
            tracer = subprocess.Popen(
                ["strace", "-qq", "-e", "trace=sendto,sendmsg,sendmmsg,write",
                 "-o", os.path.join(self.logs, "bridge-strace.log"),
                 "-p", str(self.subject.process.pid)])
            self.loop.pause(1)  # attached
            daemon = bluetoothd_pid()
            try:
                phone.write(frame(json.dumps({"standin": {"body_size": size}}).encode()),
                            "request")
                self.loop.wait_for(lambda: len(phone.inbox) > 2000, 30, "start of the reply")
                os.kill(daemon, signal.SIGSTOP)
                self.loop.pause(2)
            finally:
                os.kill(daemon, signal.SIGCONT)
            reply = self.loop.wait_for(phone.take_frame, 60, "the whole reply")
            self.loop.pause(0.5)
            tracer.terminate()
            tracer.wait(timeout=10)
            with open(os.path.join(self.logs, "bridge-strace.log")) as f:
                refusals = sum(refused_send(line) for line in f)
            self.results.write(f"FIGURE vm_refusals suite={self.suite} bytes={size} "
                               f"refusals={refusals}")
            if reply != pattern(size):
                raise Failure(f"{len(reply)} bytes, not the {size} asked")
            if other.inbox:
                raise Failure(f"the other phone got {len(other.inbox)} bytes of it")
            if phone.inbox:
                raise Failure(f"{len(phone.inbox)} bytes after the reply frame")
            if refusals == 0:
                raise Failure("no send was refused while bluetoothd did not read")
        self.check_settled("a reader that stops gives refusals, and every frame still "
                           "arrives", refused, [phone, other])

    def back_at_once(self, phone, other):
        """A phone leaves in the middle of a long reply and connects again at
        once, without a scan: its new subscription receives nothing of the
        old reply, and its next request gets its own reply."""
        def fresh():
            request = json.dumps({"standin": {"body_size": 60_000}}).encode()
            phone.write(frame(request), "request")
            self.loop.wait_for(lambda: len(phone.inbox) > 5000, 30, "start of the reply")
            phone.disconnect()
            gone = time.monotonic()
            phone.connect()
            phone.subscribe()
            self.results.write(f"FIGURE vm_back_at_once suite={self.suite} "
                               f"ms_from_gone_to_subscribed={1000 * (time.monotonic() - gone):.0f}")
            self.loop.pause(2)
            if phone.inbox:
                raise Failure(f"{len(phone.inbox)} stale bytes after coming back: "
                              f"{bytes(phone.inbox[:20])!r}…")
            self.relays(size=220, central=phone)
            if other.inbox:
                raise Failure(f"the other phone got {len(other.inbox)} bytes")
        self.check_settled("a phone back at once after leaving mid-reply receives nothing "
                           "stale", fresh, [phone, other])

    def power_cycle(self):
        def off():
            self.central.set_powered(PERIPHERAL_ADAPTER, False)
            self.central.wait_disconnected()
        self.check("adapter off drops the central", off)
        self.check_status("with the adapter off", BLUETOOTH_OFF)
        # The name is read anew for every publication, so a rename while the
        # adapter is off shows in the next advertisement.
        socket.sethostname(RENAMED)
        self.central.set_powered(PERIPHERAL_ADAPTER, True)
        self.check_status("with the adapter on again", READY)

        def back():
            self.loop.wait_for(advertising_instances, 20, "advertising instance on hci0")
            self.central.forget()
            name = str(self.central.discover().get("Name"))
            self.central.connect()
            self.central.subscribe()
            self.relays()
            if name != RENAMED:
                raise Failure(f"advertised name {name!r} after renaming to {RENAMED!r}")
        self.check("adapter on: the service comes back under the new name and relays", back)
        self.check_status("after subscribing once more", CONNECTED)


    def daemon_restart(self):
        def stops():
            with open(BLUETOOTHD_PID) as f:
                pid = int(f.read())
            os.kill(pid, signal.SIGTERM)
            self.loop.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 20,
                               "end of bluetoothd")
        self.check("bluetoothd stops", stops)
        self.check_status("without bluetoothd", BLUETOOTH_OFF)
        self.self_check(well=False)

        def back():
            with open(os.path.join(self.logs, "bluetoothd.log"), "ab") as log_file:
                daemon = subprocess.Popen(BLUETOOTHD, stdout=log_file,
                                          stderr=subprocess.STDOUT)
            with open(BLUETOOTHD_PID, "w") as f:
                f.write(str(daemon.pid))
            adapters = {PERIPHERAL_ADAPTER, CENTRAL_ADAPTER}

            def listed():
                try:
                    return adapters <= set(map(str, self.central.objects()))
                except dbus.DBusException:
                    return False  # not on the bus yet
            self.loop.wait_for(listed, 30, "adapters from the new bluetoothd")
            # bluetoothd powers its controllers off when it stops.
            self.central.set_powered(PERIPHERAL_ADAPTER, True)
            self.central.set_powered(CENTRAL_ADAPTER, True)
            if self.subject.status:
                self.subject.status.wait_for(self.loop, READY)
            self.loop.wait_for(advertising_instances, 20, "advertising instance on hci0")
            self.central.forget()
            try:
                self.central.discover(timeout=30)
            except Failure as missed:
                # The emulated controller at times puts nothing on air for an
                # instance registered with a new bluetoothd, although the
                # controller holds it; an adapter cycle, which the bridge
                # answers by publishing anew, brings it on air.
                log(f"bluetoothd back: {missed}; hci0 off and on")
                self.central.set_powered(PERIPHERAL_ADAPTER, False)
                if self.subject.status:
                    self.subject.status.wait_for(self.loop, BLUETOOTH_OFF)
                self.central.set_powered(PERIPHERAL_ADAPTER, True)
                if self.subject.status:
                    self.subject.status.wait_for(self.loop, READY)
                self.loop.wait_for(advertising_instances, 20, "advertising instance on hci0")
                self.central.discover()
            self.central.connect()
            self.central.subscribe()
            self.relays()
        self.check("bluetoothd back: the service is published again and relays", back)
        self.check_status("with the new bluetoothd", CONNECTED)


    def self_check(self, well):
        """velloro-bridge --check as the bridge's user, beside the running
        bridge: every item a phone needs is ok and the status 0 while all is
        well; with bluetoothd stopped its line fails, says what to do, and
        the status is 1."""
        if self.subject.target != "bridge":
            return

        def verdicts():
            result = subprocess.run(self.subject.command + ["--check"], env=self.subject.env,
                                    capture_output=True, text=True, timeout=60, **self.subject.user)
            log(f"--check ({result.returncode}):\n{result.stdout}{result.stderr}")
            found = {}
            for line in result.stdout.splitlines()[:-1]:
                verdict, rest = line.split(" ", 1)
                found[rest.strip().split(": ", 1)[0]] = (verdict, rest)
            needed = ("Systembus", "bluetoothd", "Adapter", "LE-Advertising", "Add-on-Port")
            if well and (result.returncode != 0 or any(found.get(i, ("",))[0] != "ok" for i in needed)):
                raise Failure(f"status {result.returncode}: {result.stdout!r}")
            if not well and (result.returncode != 1 or found.get("bluetoothd", ("",))[0] != "Fehler"
                             or "systemctl start bluetooth" not in found["bluetoothd"][1]):
                raise Failure(f"status {result.returncode}: {result.stdout!r}")
        self.check(f"velloro-bridge --check as {USER} "
                   f"{'with all well' if well else 'with bluetoothd stopped'}", verdicts)

    def bonded(self):
        """A bonded phone: bluetoothd keeps its subscription over a disconnect,
        so it calls neither StopNotify when the phone leaves nor StartNotify
        when it comes back and subscribes again."""
        def pairs():
            Agent(self.central.bus)
            self.central.pair()
            self.relays()
        if not self.check("central pairs and the next request is relayed", pairs):
            return
        self.check("bonded central disconnects", self.central.disconnect)
        self.check_status("after the bonded central left", READY)

        def back():
            self.central.connect()  # by its bond: no scan, no new device
            self.central.subscribe()
            tracer = self.traced("bonded-back", every_thread=True) if self.subject.status else None
            try:
                self.relays()
            finally:
                if tracer:
                    tracer.terminate()
        self.check("bonded central reconnects and the next request is relayed", back)
        self.check_status("with the bonded central back", CONNECTED)

    def bonded_returns(self):
        """What bluetoothd keeps for a bonded phone across its absence, where
        only the phone's return shows it: a subscription turned off just
        before the link dropped, and one that bluez#1452 took from the bonded
        phone when an unbonded one left. Needs the first phone bonded and
        subscribed; leaves it so, the second phone gone."""
        first, second = self.central, self.second

        def own_socket():
            # Back by its bond, the phone has no socket: bluetoothd kept its
            # CCC and called nothing. Off and on again, it gets one.
            first.unsubscribe()
            first.subscribe()
            self.relays()
        if not self.check("the bonded phone turns notifications off and on, and relays",
                          own_socket):
            return

        def off_then_gone():
            first.unsubscribe()
            self.subject.status.wait_for(self.loop, READY, 10)
            # At once, from the phone's controller: bluetoothd's own
            # Disconnect would first wait for its GATT client to settle.
            peer = first.address(PERIPHERAL_ADAPTER)
            subprocess.run(["btmgmt", "--index", "1", "disconnect", "-t", "1", peer],
                           capture_output=True, timeout=20, check=True)
            first.wait_disconnected()
            self.loop.pause(1)  # at once, the new link at times resolves no services
            device = "dev_" + first.address(CENTRAL_ADAPTER).replace(":", "_")
            seen = len(self.subject.log_lines())
            first.connect()
            # The bridge logs the connection and, in the same step, whatever
            # it reports of the device's subscriptions at its return.
            self.loop.wait_for(lambda: any("connected:" in line and device in line
                                           for line in self.subject.log_lines()[seen:]),
                               10, "the bridge's report of the connection")
            reported = [line for line in self.subject.log_lines()[seen:]
                        if device in line and "subscribed:" in line
                        and "unsubscribed:" not in line]
            if reported or self.current_status() != READY:
                raise Failure(f"{reported} and status {self.current_status()!r} with the "
                              "phone back and not subscribed")
        self.check("a bonded phone that unsubscribed just before its link dropped is back "
                   "unsubscribed", off_then_gone)

        def again():
            self.back(first)
            self.relays()
        if not self.check("the bonded phone subscribes again and relays", again):
            return
        try:
            self.bonded_victim(first, second)
        finally:
            self.alone_again()

    def bonded_victim(self, first, second):
        def partner():
            for path in (SECOND_CENTRAL_ADAPTER, PARTNER_ADAPTER):
                first.set_powered(path, True)
            second.partner = second.link_partner(PARTNER_ADAPTER)
        if not self.check("second phone's controller links to a partner again", partner):
            return

        def joins():
            second.forget()
            second.discover(timeout=40)
            second.connect()
            second.subscribe()
            self.relays(size=200, central=second)
            self.relays(size=210, central=first)
        if not self.check("an unbonded phone joins the bonded one, both relay", joins):
            return

        def hit():
            # The bonded phone's socket is the older one: bluetoothd closes it
            # when the unbonded phone leaves, and keeps its CCC on.
            second.disconnect()
            first.write(frame(message(180)), "request")
            self.loop.wait_for(first.take_frame, 8, "the bonded phone's reply")
        self.check("the bonded phone relays after the unbonded one left", hit)

        def served():
            self.loop.pause(2.5)  # longer than the layer ever waits on a leaving phone
            first.disconnect()
            first.connect()
            first.subscribe()
            self.relays(size=190)
            self.subject.status.wait_for(self.loop, CONNECTED, 10)
        self.check_settled("the bonded phone that bluez#1452 hit is served once back",
                           served, [first])


def checks(run):
    if run.launch():
        run.self_check(well=True)
        run.relay()
        run.addon_down()
        run.reconnect()
        run.walk_away()
        if run.target == "bridge":  # the control peripheral tells no phone apart
            run.two_phones()
        run.power_cycle()
        if run.target == "bridge":  # the control does not follow a new bluetoothd
            run.daemon_restart()
        # Last: the bond outlives a device removal on the central's side.
        run.bonded()
        if run.target == "bridge" and run.per_device:
            run.bonded_returns()
    run.check(f"{run.target} still running after every check", run.subject.alive)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", choices=["bridge", "control"], required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--logs", required=True)
    args = parser.parse_args()

    run = Run(args.target, args.results, args.logs)
    try:
        checks(run)
    finally:
        run.addon.keep_log()


if __name__ == "__main__":
    main()
