"""`velloro-bridge --check` as a user runs it: against the BlueZ simulator
with the stand-in add-on and a tray host all is well and the status is 0;
without bluetoothd it fails, says so and what to do, and the status is 1.
(The check's set-ups one by one are in check_test.cpp.)"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from bluezsim.bus import PrivateBus
from bluezsim.client import Sim, start_simulator
from velloro_testkit.sanitizers import sanitizer_settings
from velloro_testkit.standin import Standin
from velloro_testkit.status import ADDON_CONFIG

BRIDGE = os.environ["VELLORO_BRIDGE"]
WATCHER = Path(__file__).resolve().parents[1] / "tray" / "standin_watcher.py"
ITEMS = ["Systembus", "bluetoothd", "Adapter", "Funksperre", "LE-Advertising",
         "Add-on-Konfiguration", "Add-on-Port", "Anki", "Statusdatei", "Infobereich"]


def verdicts(output):
    """item → (verdict, text) for each item line, and the result line."""
    lines = output.splitlines()
    found = {}
    for line in lines[:-1]:
        verdict, rest = line.split(" ", 1)
        item, text = rest.strip().split(": ", 1)
        found[item] = (verdict, text)
    return found, lines[-1]


class CheckCommandTest(unittest.TestCase):
    def setUp(self):
        self.home = Path(self.enterContext(tempfile.TemporaryDirectory(prefix="velloro-check-")))
        self.bus = self.enterContext(PrivateBus())
        self.standin = Standin(self.home)
        self.addCleanup(self.standin.close)
        config = self.home / "data" / ADDON_CONFIG
        config.parent.mkdir(parents=True)
        config.write_text(json.dumps({"port": self.standin.port}))
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
                    "LANG": "C.UTF-8",  # Qt warns about any other (Debian 13's Qt 6.8)
                    "XDG_DATA_HOME": str(self.home / "data"),
                    "DBUS_SYSTEM_BUS_ADDRESS": self.bus.address,
                    "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent", **sanitizer_settings()}

    def check(self):
        result = subprocess.run([BRIDGE, "--check"], env=self.env, capture_output=True, text=True,
                                timeout=60)
        found, summary = verdicts(result.stdout)
        self.assertEqual(list(found), ITEMS, result.stdout)
        return result, found, summary

    def start_tray_host(self):
        session = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(session.stdout.close)
        self.addCleanup(session.wait)
        self.addCleanup(session.terminate)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = session.stdout.readline().strip()
        watcher = subprocess.Popen([sys.executable, str(WATCHER)], env=self.env,
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(watcher.stdout.close)
        self.addCleanup(watcher.wait)
        self.addCleanup(watcher.terminate)
        self.assertEqual(watcher.stdout.readline().strip(), "READY")

    def test_all_well(self):
        self.start_tray_host()
        with start_simulator(self.bus.address, "--quiet"), Sim(self.bus.address) as sim:
            result, found, summary = self.check()
            self.assertEqual(sim.applications(), [], "the check registered something")
        self.assertEqual(result.returncode, 0, result.stdout)
        for item in ITEMS:
            # No Anki runs here, and the machine's rfkill state is its own.
            if item not in ("Anki", "Funksperre"):
                self.assertEqual(found[item][0], "ok", f"{item}: {found[item][1]}")
        self.assertNotEqual(found["Funksperre"][0], "Fehler")
        self.assertEqual(found["Add-on-Port"][1], f"127.0.0.1:{self.standin.port} nimmt Verbindungen an")
        self.assertTrue(summary.startswith("Ergebnis: ein Telefon kann bedient werden"), summary)
        self.assertEqual(result.stderr, "", "the check logs nothing")

    def test_without_bluetoothd(self):
        result, found, summary = self.check()
        self.assertEqual(result.returncode, 1, result.stdout)
        verdict, text = found["bluetoothd"]
        self.assertEqual(verdict, "Fehler")
        self.assertIn("läuft nicht", text)
        self.assertIn("– sudo systemctl start bluetooth", text)
        self.assertEqual(found["Adapter"][0], "–")
        self.assertEqual(found["Add-on-Port"][0], "ok")
        self.assertEqual(summary, "Ergebnis: ein Telefon kann nicht bedient werden (1 Fehler)")


if __name__ == "__main__":
    unittest.main()
