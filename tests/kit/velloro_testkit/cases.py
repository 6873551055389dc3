"""The unittest base class for tests of the real velloro-bridge: each test
gets the whole stack of its own (see stack.Stack), so tests run in parallel;
every wait is bounded."""

import os
import unittest

import dbus

from .stack import Stack
from .status import CONNECTED, READY
from .waiting import wait_until


def bridge_binary():
    """The velloro-bridge under test, from VELLORO_BRIDGE; skips the test
    when it names none."""
    path = os.environ.get("VELLORO_BRIDGE")
    if not path:
        raise unittest.SkipTest("VELLORO_BRIDGE names no velloro-bridge binary")
    return path


class BridgeTestCase(unittest.TestCase):
    """The whole stack: simulator, stand-in add-on, velloro-bridge.

    Attributes: stack, and its sim, standin, bridge and status_file."""

    simulator_args = ()
    standin_args = ()

    def setUp(self):
        self.stack = self.enterContext(
            Stack(bridge_binary(), self.simulator_args, self.standin_args))
        self.sim = self.stack.sim
        self.standin = self.stack.standin
        self.bridge = self.stack.bridge
        self.status_file = self.stack.status_file

    def wait_status(self, text, timeout=10):
        """Waits until the status file's second line is `text`; checks the
        whole file's shape then."""
        wait_until(lambda: self.stack.status() == text, timeout,
                   lambda: f"status {text!r} (have {self.stack.status_lines()!r})")
        lines = self.stack.status_lines()
        self.assertEqual(len(lines), 4, lines)  # three lines, each ended by "\n"
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(lines[2], f"Anki-Port: {self.standin.port}")
        self.assertEqual(lines[3], "")
        self.assertIsNone(self.bridge.poll(), "velloro-bridge exited")

    def wait_frames(self, phone, count, timeout):
        """The phone's next `count` reply frames; a test failure naming what
        the phone holds and how many messages the add-on got when they do
        not come within `timeout` seconds."""
        try:
            return phone.wait_frames(count, timeout)
        except dbus.DBusException as error:
            raise self.failureException(
                f"{error.get_dbus_message()}; the phone holds {phone.received()}, the add-on "
                f"has {len(self.standin.requests())} messages") from None

    def request(self, phone, payload, timeout=10):
        """Writes one request frame and returns the next reply frame, as
        wait_frames fails when none comes."""
        self.assertEqual(phone.write_frame(payload), "")
        return self.wait_frames(phone, 1, timeout)[0]

    def ready_phone(self, address="4C:57:CA:00:00:01", mtu=185):
        """Waits for the bridge to advertise, connects a phone and subscribes."""
        self.assertTrue(self.sim.wait("advertising", 10), "the bridge never advertised")
        self.wait_status(READY)
        phone = self.sim.connect(address, mtu=mtu)
        phone.subscribe()
        self.wait_status(CONNECTED)
        return phone
