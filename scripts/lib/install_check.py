#!/usr/bin/python3
"""Installs a velloro-bridge .deb into a throwaway overlay of a clean root,
runs the installed /usr/bin/velloro-bridge headless against bluez-sim and
the stand-in add-on (both on this host), lets a simulated phone relay a few
requests through it, purges the package and compares the root's files
before the install and after the purge.

Usage: install_check.py ROOT DEB WORKDIR

ROOT is a clean root from scripts/lib/roots.sh (never written to: the run
happens in an overlay that velloro_root_run throws away). WORKDIR is an
empty folder of the caller's; it is bound into the root at /check and keeps
the logs. Prints one line per check ("ok NAME" or "FAIL NAME: why") and
exits non-zero when any failed.

The root shares the host's network, so the bridge reaches the stand-in on
127.0.0.1; the private bus's socket lies in WORKDIR and so inside the root.
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

TREE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TREE / "tools" / "bluez-sim"))

from bluezsim.bus import PrivateBus  # noqa: E402
from bluezsim.client import Sim, start_simulator  # noqa: E402

INSIDE = "/check"
READY = "Bereit — warte aufs iPhone"
CONNECTED = "Verbunden mit iPhone"
ADDON_CONFIG = Path("Anki2/addons21/velloro_connect/user_files/config.json")
STATUS_FILE = Path("VelloroBridge/status.txt")
PHONE = "4C:57:CA:00:00:01"
# The bridge's own answer when nothing listens on the add-on's port.
ADDON_DOWN = {"result": None, "error": "Anki antwortet nicht. Läuft es gerade?"}

# Runs inside the root as root. The file lists leave out what apt and dpkg
# keep about themselves (package lists, caches, logs, their own state) and
# ldconfig's caches, which every library install rewrites; every other path
# must be as it was. The root was made without recommended packages, so a
# recommendation of its own (libc6 recommends libidn2-0) must not keep a
# library that came in for the bridge.
INSIDE_SCRIPT = r"""
set -u
out=/check/out
export DEBIAN_FRONTEND=noninteractive
listing() {
    find / -xdev \( -path /var/lib/apt -o -path /var/cache/apt -o -path /var/log \
        -o -path /var/lib/dpkg -o -path /var/cache/debconf -o -path /var/cache/ldconfig \
        -o -path /check \) -prune -o ! -path /etc/ld.so.cache -print | LC_ALL=C sort
}
step() { echo "$1" > "$out/step"; }
step update
apt-get -q update > "$out/apt-update.log" 2>&1 || { echo "apt-get update failed" > "$out/error"; exit 1; }
listing > "$out/before.txt"
step install
apt-get -q -y install "/check/$(basename "$DEB")" > "$out/apt-install.log" 2>&1 ||
    { echo "apt-get install failed" > "$out/error"; exit 1; }
dpkg-query -W -f='${Version}\n' velloro-bridge > "$out/version"
dpkg -L velloro-bridge > "$out/package-files.txt"
comm -13 "$out/before.txt" <(listing) > "$out/installed.txt"
step run
env QT_QPA_PLATFORM=offscreen DBUS_SYSTEM_BUS_ADDRESS="unix:path=/check/bus/bus" \
    HOME=/check/home XDG_DATA_HOME=/check/home/data \
    /usr/bin/velloro-bridge > "$out/bridge.log" 2>&1 &
bridge=$!
echo "$bridge" > "$out/running"
# The host's phone is done when it writes "stop"; a bridge that ends by
# itself before that has failed.
for _ in $(seq 1200); do
    [ -e "$out/stop" ] && break
    kill -0 "$bridge" 2> /dev/null || break
    sleep 0.1
done
if kill -0 "$bridge" 2> /dev/null; then
    echo alive > "$out/bridge-at-stop"
    kill -TERM "$bridge"
fi
wait "$bridge"
echo "$?" > "$out/bridge-status"
step purge
apt-get -q -y -o APT::AutoRemove::RecommendsImportant=false \
    -o APT::AutoRemove::SuggestsImportant=false purge --autoremove velloro-bridge > "$out/apt-purge.log" 2>&1 ||
    { echo "apt-get purge failed" > "$out/error"; exit 1; }
listing > "$out/after.txt"
step done
"""


class Checks:
    def __init__(self):
        self.failed = 0

    def result(self, name, ok, why=""):
        if ok:
            print(f"ok {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {name}: {why}", flush=True)
        return ok


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def status(data_home):
    try:
        return (data_home / STATUS_FILE).read_text(encoding="utf-8").split("\n")[1]
    except (FileNotFoundError, IndexError):
        return None


def start_standin(log):
    standin = subprocess.Popen(
        [sys.executable, str(TREE / "tools" / "addon-standin" / "addon_standin.py"), "--port", "0"],
        stdout=subprocess.PIPE, stderr=log, text=True)
    line = standin.stdout.readline().split()
    if len(line) != 2 or line[0] != "PORT":
        standin.kill()
        raise RuntimeError("the stand-in add-on did not start")
    return standin, int(line[1])


def relay(checks, sim, data_home, standin):
    """The phone's side, while the installed bridge runs in the root."""
    if not checks.result("advertises", sim.wait("advertising", 30),
                         "the installed bridge did not advertise within 30 s"):
        return
    checks.result("status ready", wait_for(lambda: status(data_home) == READY, 15),
                  f"status file says {status(data_home)!r}")
    phone = sim.connect(PHONE, mtu=185)
    phone.subscribe()
    checks.result("status connected", wait_for(lambda: status(data_home) == CONNECTED, 15),
                  f"status file says {status(data_home)!r}")
    cases = [
        ("echoed request in 7-byte writes", b'{"action":"deckNames","version":6}',
         {"chunk": 7}, lambda reply: reply == b'{"action":"deckNames","version":6}'),
        ("64 KiB reply", json.dumps({"standin": {"body_size": 64 * 1024}}).encode(), {},
         lambda reply: reply == bytes(i % 251 for i in range(64 * 1024))),
    ]
    for name, payload, options, good in cases:
        try:
            reply = phone.request(payload, timeout=30, **options)
        except Exception as error:  # a D-Bus time-out or an ATT error
            checks.result(name, False, str(error))
            continue
        checks.result(name, good(reply), f"reply of {len(reply)} bytes: {reply[:80]!r}")
    standin.terminate()
    standin.wait(10)
    try:
        reply = json.loads(phone.request(b'{"action":"version"}', timeout=30))
        checks.result("error object without the add-on", reply == ADDON_DOWN, f"reply {reply!r}")
    except Exception as error:
        checks.result("error object without the add-on", False, str(error))
    phone.disconnect()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    root, deb, work = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    out = work / "out"
    for folder in (out, work / "bus", work / "home"):
        folder.mkdir(parents=True, exist_ok=True)
    (work / deb.name).write_bytes(deb.read_bytes())
    (work / "inside.sh").write_text(INSIDE_SCRIPT)
    data_home = work / "home" / "data"
    checks = Checks()
    log = open(out / "host.log", "w")

    with PrivateBus(work / "bus") as bus, \
            start_simulator(bus.address, "--quiet", stderr=log), Sim(bus.address) as sim:
        standin, port = start_standin(log)
        try:
            (data_home / ADDON_CONFIG).parent.mkdir(parents=True)
            (data_home / ADDON_CONFIG).write_text(json.dumps({"port": port}))
            inside = subprocess.Popen(
                ["bash", str(TREE / "scripts" / "lib" / "roots.sh"), "run", str(root),
                 "--bind", f"{work}:{INSIDE}", "--",
                 "env", f"DEB={deb.name}", "bash", f"{INSIDE}/inside.sh"],
                stdout=log, stderr=log)
            started = wait_for(lambda: (out / "running").exists() or inside.poll() is not None, 600)
            if checks.result("installed and started", started and (out / "running").exists(),
                             (out / "error").read_text().strip() if (out / "error").exists()
                             else "no bridge started (see host.log)"):
                try:
                    relay(checks, sim, data_home, standin)
                except Exception as error:  # the simulator refused a step
                    checks.result("relay", False, repr(error))
            (out / "stop").touch()
            inside.wait(600)
        finally:
            if standin.poll() is None:
                standin.terminate()
                standin.wait(10)

    if (out / "running").exists():
        checks.result("ran until stopped", (out / "bridge-at-stop").exists(),
                      "the bridge had ended by itself (see out/bridge.log)")
    files = (out / "package-files.txt").read_text().split() if (out / "package-files.txt").exists() else []
    checks.result("program installed", "/usr/bin/velloro-bridge" in files,
                  "dpkg -L does not list /usr/bin/velloro-bridge")
    if checks.result("purged", (out / "after.txt").exists(),
                     (out / "error").read_text().strip() if (out / "error").exists() else "no purge"):
        before = set((out / "before.txt").read_text().splitlines())
        after = set((out / "after.txt").read_text().splitlines())
        left, gone = sorted(after - before), sorted(before - after)
        checks.result("nothing left behind", not left and not gone,
                      f"{len(left)} paths left ({', '.join(left[:5])}), "
                      f"{len(gone)} paths gone ({', '.join(gone[:5])})")
    installed = (out / "installed.txt").read_text().splitlines() if (out / "installed.txt").exists() else []
    version = (out / "version").read_text().strip() if (out / "version").exists() else "?"
    print(f"installed velloro-bridge {version}: {len(installed)} new paths with what it pulled in",
          flush=True)
    sys.exit(1 if checks.failed else 0)


if __name__ == "__main__":
    main()
