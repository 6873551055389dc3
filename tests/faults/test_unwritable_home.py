"""The status file cannot be written: the bridge goes on relaying and
following the connection; nothing else fails."""

import unittest

from velloro_testkit import CONNECTED, OFF, READY, wait_until
from velloro_testkit.cases import BridgeTestCase
from velloro_testkit.measure import proc_status

from desktop import Desktop  # the tray tests' panel side


class UnwritableHome(BridgeTestCase):
    def setUp(self):
        super().setUp()
        # Start the bridge again where its status folder cannot be made:
        # a plain file stands in its place (root ignores permission bits,
        # so a mode change alone would prove nothing).
        self.stack.stop_bridge()
        folder = self.status_file.parent
        if folder.exists():
            for child in folder.iterdir():
                child.unlink()
            folder.rmdir()
        folder.write_text("not a folder\n")
        folder.parent.chmod(0o555)
        self.addCleanup(folder.parent.chmod, 0o755)
        self.bridge = self.stack.start_bridge()

    def test_relaying_and_reconnecting_go_on(self):
        self.assertTrue(self.sim.wait("advertising", 10), "the bridge never advertised")
        for round_ in range(3):
            phone = self.sim.connect("4C:57:CA:00:00:01", mtu=185)
            phone.subscribe()
            request = f'{{"round":{round_}}}'.encode()
            self.assertEqual(phone.request(request, timeout=20), request)
            phone.disconnect()
            self.assertTrue(self.sim.wait("advertising", 10), "no advertising after a disconnect")
        self.assertTrue(self.status_file.parent.is_file(), "the bridge replaced the file")
        self.assertIsNone(self.bridge.poll(), "velloro-bridge exited")
        self.assertGreater(proc_status(self.bridge.pid)["Threads"], 0)


class UnwritableHomeTray(unittest.TestCase):
    """The same, seen from a panel: the tray's status line still follows."""

    def test_status_changes_reach_the_tray(self):
        desktop = self.enterContext(Desktop(powered=False))
        blocked = desktop.data_home / "VelloroBridge"
        blocked.write_text("not a folder\n")
        desktop.start_watcher()
        desktop.start_bridge()

        def line_becomes(text):
            wait_until(lambda: desktop.status_line() == text, 10, f"tray line {text!r}")

        line_becomes(OFF)
        desktop.sim.set_powered(True)
        line_becomes(READY)
        phone = desktop.sim.connect("4C:57:CA:00:00:01")
        phone.subscribe()
        line_becomes(CONNECTED)
        self.assertTrue(phone.request(b'{"action":"version"}', timeout=20))  # an error object
        phone.disconnect()
        line_becomes(READY)
        self.assertTrue(blocked.is_file())
        self.assertIsNone(desktop.bridge.poll(), "velloro-bridge exited")
