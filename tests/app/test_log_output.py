"""The form of the bridge's log on stderr: plain "category: text" lines on
a terminal or a file, a "<priority>" before each line when stderr is the
journal's stream; and the last line before a signal ends the run."""

import os
import signal
import tempfile
import unittest
from pathlib import Path

from velloro_testkit.stack import Stack

BRIDGE = os.environ["VELLORO_BRIDGE"]


def journal_stream(path):
    status = os.stat(path)
    return f"{status.st_dev}:{status.st_ino}"


class LogOutputTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(self.enterContext(tempfile.TemporaryDirectory(prefix="velloro-log-")))
        self.log = self.folder / "bridge.log"
        self.log.touch()

    def run_until_signal(self, number, journal=None):
        """The bridge's log from its start until `number` ended it."""
        with Stack(BRIDGE, bridge_log=self.log) as stack:
            if journal is not None:
                stack.stop_bridge()
                self.log.write_bytes(b"")
                stack.bridge_env["JOURNAL_STREAM"] = journal
                stack.start_bridge()
            self.assertTrue(stack.sim.wait("advertising", 15))
            stack.bridge.send_signal(number)
            self.assertEqual(stack.bridge.wait(10), 0, "a signal ends the run like \"Beenden\"")
        return self.log.read_text(encoding="utf-8").splitlines()

    def test_plain_lines_name_their_category_and_the_signal_that_ended_the_run(self):
        for number, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT"),
                             (signal.SIGHUP, "SIGHUP")):
            with self.subTest(signal=name):
                self.log.write_bytes(b"")
                lines = self.run_until_signal(number)
                self.assertTrue(lines, "nothing was logged")
                ours = [line for line in lines if line.startswith("velloro.")]
                self.assertTrue(ours[0].startswith("velloro.shell: velloro-bridge 0.1 starting"),
                                ours[0])
                self.assertEqual(ours[-1], f"velloro.shell: quitting: signal {name} ({int(number)})")
                self.assertFalse([line for line in lines if line.startswith("<")])

    def test_on_the_journal_stream_every_line_carries_its_priority(self):
        lines = self.run_until_signal(signal.SIGTERM, journal=journal_stream(self.log))
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^<[0-7]>[a-z]+[a-z.]*: ")
        self.assertIn("<6>velloro.shell: quitting: signal SIGTERM (15)", lines)

    def test_a_journal_stream_that_is_not_stderr_leaves_the_lines_plain(self):
        # A child inherits JOURNAL_STREAM even when its stderr is redirected.
        other = self.folder / "elsewhere"
        other.touch()
        lines = self.run_until_signal(signal.SIGTERM, journal=journal_stream(other))
        self.assertIn("velloro.shell: quitting: signal SIGTERM (15)", lines)
        self.assertFalse([line for line in lines if line.startswith("<")])


if __name__ == "__main__":
    unittest.main()
