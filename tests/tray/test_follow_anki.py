"""Following Anki with the real binary: the bridge ends when the last process
that is Anki ends, and only then.

Run as root (as CI does), the bridge and its stand-ins run under a user id
of their own, so bridges that other tests run at the same time do not take
these stand-ins for Anki, and this bridge takes no other test's process for
Anki."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from desktop import BRIDGE, stop, wait_until
from velloro_testkit.sanitizers import sanitizer_settings


class FollowAnkiTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="velloro-anki-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.user = 6000000 + os.getpid() % 1000000 if os.geteuid() == 0 else None
        self.install = self.folder / "anki"
        self.install.mkdir()
        (self.install / "anki").write_text("#!/bin/sh\n")
        self.python_path = self.folder / "modules"
        for module in ("aqtx", "Aqt"):
            package = self.python_path / module
            package.mkdir(parents=True)
            (package / "__main__.py").write_text("import time\ntime.sleep(30)\n")
        for path in [self.folder, *self.folder.rglob("*")]:
            os.chmod(path, 0o755)
            if self.user is not None:
                os.chown(path, self.user, self.user)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.folder),
            "XDG_DATA_HOME": str(self.folder / "data"),
            "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.folder}/no-bus",
            "PYTHONPATH": str(self.python_path),
            "PYTHONDONTWRITEBYTECODE": "1",
            **sanitizer_settings(),
        }
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            stop(process)

    def run_as_user(self, command, log=None):
        """`command` as the test's user; its stderr goes to the file `log`."""
        if self.user is not None:
            command = ["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--clear-groups", *command]
        with open(log or os.devnull, "ab") as stderr:
            process = subprocess.Popen(command, env=self.env, stdout=subprocess.DEVNULL, stderr=stderr)
        self.processes.append(process)
        return process

    def stand_in(self, name, seconds="30"):
        """A copy of sleep named `name` in the Anki install folder, living
        `seconds`."""
        path = self.install / name
        if not path.exists():
            shutil.copy(shutil.which("sleep"), path)
            os.chmod(path, 0o755)
        return self.run_as_user([str(path), seconds])

    def end(self, process):
        process.kill()
        process.wait(5)

    def test_bridge_ends_with_anki_and_not_with_look_alikes(self):
        anki = self.stand_in("launcher.amd64")
        look_alikes = [
            self.stand_in("Launcher.amd64"),  # letter case differs
            self.stand_in("launcher.amd"),  # prefix only
            self.stand_in("launcher.amd64-helper"),
            self.run_as_user([sys.executable, "-m", "aqtx"]),
            self.run_as_user([sys.executable, "-m", "Aqt"]),
            self.run_as_user(["sleep", "30"]),
        ]
        bridge = self.run_as_user([BRIDGE])
        time.sleep(1.5)  # the bridge has scanned /proc at least once
        self.assertIsNone(bridge.poll())

        for process in look_alikes:
            self.end(process)
        time.sleep(1.5)
        self.assertIsNone(bridge.poll(), "a look-alike ended the bridge")

        self.end(anki)
        self.assertEqual(bridge.wait(5), 0)

    def test_the_log_names_each_anki_process_and_why_the_bridge_ends(self):
        anki = self.stand_in("launcher.amd64")
        log = self.folder / "bridge.log"
        bridge = self.run_as_user([BRIDGE], log=log)

        def lines(category):
            return [line.split(": ", 1)[1] for line in log.read_text().splitlines()
                    if line.startswith(category + ": ")]
        following = f"net.ankiweb.launcher: following process {anki.pid}"
        wait_until(lambda: following in lines("velloro.anki"), 5, "the first scan")
        second = self.stand_in("launcher.amd64", "2")
        self.assertEqual(second.wait(10), 0)
        wait_until(lambda: len(lines("velloro.anki")) >= 3, 5, "the second process's end")
        self.end(anki)
        self.assertEqual(bridge.wait(5), 0)

        self.assertEqual(lines("velloro.anki"), [
            following,
            f"net.ankiweb.launcher: following process {second.pid}",
            f"net.ankiweb.launcher: process {second.pid} ended",
            f"net.ankiweb.launcher: process {anki.pid} ended",
            "net.ankiweb.launcher: ended, no process of it is left",
        ])
        self.assertEqual(lines("velloro.shell")[-1], "quitting: Anki has ended")

    def test_second_launch_that_hands_over_does_not_end_the_bridge(self):
        # Anki started again while it runs: the new process hands over to
        # the running one and exits after a few seconds.
        anki = self.stand_in("launcher.amd64")
        bridge = self.run_as_user([BRIDGE])
        time.sleep(1.5)
        second = self.stand_in("launcher.amd64", "2.5")
        self.assertEqual(second.wait(10), 0)
        time.sleep(1.5)  # a pidfd end is seen at once; a scan came since
        self.assertIsNone(bridge.poll(), "the second Anki process ended the bridge")

        self.end(anki)
        self.assertEqual(bridge.wait(5), 0)

    def test_bridge_runs_until_the_last_anki_process_ends(self):
        first = self.stand_in("launcher.amd64")
        bridge = self.run_as_user([BRIDGE])
        time.sleep(1.5)
        second = self.stand_in("launcher.amd64", "3")
        time.sleep(1.3)  # one scan has seen it
        self.end(first)
        time.sleep(0.5)
        self.assertIsNone(bridge.poll(), "the bridge ended while an Anki process runs")
        self.assertEqual(second.wait(10), 0)
        self.assertEqual(bridge.wait(5), 0)

    def test_bridge_ends_with_anki_after_trying_a_display_nobody_serves(self):
        # DISPLAY is set but no X server answers: Qt tries xcb, gives up and
        # runs offscreen. How the bridge ends must not change (under Debian
        # 13's ASan the failed attempt left a leak report and status 1).
        self.env["DISPLAY"] = ":64999"
        anki = self.stand_in("launcher.amd64")
        log = self.folder / "bridge.log"
        bridge = self.run_as_user([BRIDGE], log=log)
        wait_until(lambda: f"following process {anki.pid}" in log.read_text(), 5, "the first scan")
        self.assertIn("on the offscreen platform", log.read_text())
        self.end(anki)
        self.assertEqual(bridge.wait(5), 0, log.read_text()[-4000:])

    def test_anki_python_program_started_after_the_bridge(self):
        bridge = self.run_as_user([BRIDGE])
        time.sleep(0.5)
        aqt = self.python_path / "aqt"
        aqt.mkdir()
        (aqt / "__main__.py").write_text("import time\ntime.sleep(30)\n")
        anki = self.run_as_user([sys.executable, "-m", "aqt"])
        wait_until(lambda: Path(f"/proc/{anki.pid}/cmdline").read_bytes().find(b"aqt") >= 0, 5, "python")
        time.sleep(1.5)  # one scan
        self.assertIsNone(bridge.poll())
        self.end(anki)
        self.assertEqual(bridge.wait(5), 0)


if __name__ == "__main__":
    unittest.main()
