"""What the log tells and what it never tells, with the real bridge on the
BlueZ simulator and the stand-in add-on, every category at debug level:

- for each event of a relay's life the lines of its categories come in the
  order the events came;
- under a relay of known secrets (a request and a reply body with markers,
  card text, the add-on's key in its configuration and in the request) no
  byte of them reaches the log, not even at debug level, whatever the
  add-on answers."""

import json
import os
import signal
import tempfile
import unittest
from pathlib import Path

from velloro_testkit import READY, wait_until
from velloro_testkit.stack import Stack
from velloro_testkit.standin import steer
from velloro_testkit.status import ADDON_CONFIG

BRIDGE = os.environ["VELLORO_BRIDGE"]
PHONE = "4C:57:CA:00:00:01"
KEY = "k3y-5ecret-0f-the-add0n"
REQUEST_MARKER = "Req-Marker-7f3a91"
REPLY_MARKER = "Reply-Marker-c29e04"
CARD = "Vorderseite: die Katze; Rückseite: the cat"


class JournalTest(unittest.TestCase):
    def setUp(self):
        folder = Path(self.enterContext(tempfile.TemporaryDirectory(prefix="velloro-journal-")))
        self.log = folder / "bridge.log"
        self.stack = self.enterContext(Stack(BRIDGE, bridge_log=self.log))
        # Again with every category at debug level and the key in the
        # add-on's configuration, as the add-on keeps it.
        self.stack.stop_bridge()
        self.log.write_bytes(b"")
        config = self.stack.data_home / ADDON_CONFIG
        config.write_text(json.dumps({"port": self.stack.standin.port, "key": KEY}))
        self.stack.bridge_env["QT_LOGGING_RULES"] = "velloro.*.debug=true"
        self.stack.start_bridge()
        self.assertTrue(self.stack.sim.wait("advertising", 15))

    def lines(self):
        return self.log.read_text(encoding="utf-8", errors="replace").splitlines()

    def texts(self, category):
        return [line.split(": ", 1)[1] for line in self.lines() if line.startswith(category + ": ")]

    def test_no_body_key_or_card_text_reaches_the_log(self):
        phone = self.stack.sim.connect(PHONE, mtu=185)
        phone.subscribe()
        request = json.dumps({"action": "addNote", "key": KEY, "marker": REQUEST_MARKER,
                              "note": {"front": CARD}}).encode()
        self.assertEqual(phone.request(request, timeout=15, chunk=20), request)  # the echo
        reply = json.dumps({"result": {"cards": [CARD]}, "marker": REPLY_MARKER})
        answers = [steer(body=reply), steer(body=reply, status=500), steer(status=403),
                   steer(drop=True)]
        for answer in answers:
            body = json.loads(answer)
            body.update(key=KEY, marker=REQUEST_MARKER, card=CARD)
            phone.request(json.dumps(body).encode(), timeout=20)
        self.stack.standin.close()  # the add-on gone: the bridge answers itself
        phone.request(request, timeout=20)
        phone.disconnect()
        self.stack.stop_bridge()

        log = self.log.read_bytes()
        self.assertTrue(self.texts("velloro.shell"), "nothing was logged at all")
        for secret in (KEY, REQUEST_MARKER, REPLY_MARKER, CARD, "die Katze", "the cat"):
            for form in {secret.encode(), json.dumps(secret).encode()}:
                self.assertNotIn(form, log, f"{secret!r} is in the log")

    def test_lines_per_category_come_in_the_order_of_the_events(self):
        shell = self.texts("velloro.shell")
        self.assertTrue(shell and shell[0].startswith("velloro-bridge 0.1 starting"), shell)
        wait_until(lambda: self.stack.status_file.exists(), 10, "the status file")
        self.assertIn(READY, self.stack.status_file.read_text(encoding="utf-8"))

        # bluetoothd found first, with its adapter; then the power cycle.
        first = self.texts("velloro.bluez")
        self.assertTrue(any("bluetoothd" in text and "/org/bluez/hci0" in text for text in first), first)
        self.stack.sim.set_powered(False)
        self.stack.sim.set_powered(True)
        self.assertTrue(self.stack.sim.wait("advertising", 15))
        self.stack.sim.vanish()
        # Its end is the last of the lines the events above bring.
        wait_until(lambda: any("bluetoothd" in text and "left" in text
                               for text in self.texts("velloro.bluez")[len(first):]),
                   10, "bluetoothd's end")
        self.stack.bridge.send_signal(signal.SIGTERM)
        self.assertEqual(self.stack.bridge.wait(10), 0)

        bluez = self.texts("velloro.bluez")
        self.assertEqual(bluez[:len(first)], first, "earlier lines changed")
        later = bluez[len(first):]
        off = next(i for i, text in enumerate(later) if "off" in text.lower())
        on = next(i for i, text in enumerate(later) if i > off and " on" in text.lower())
        gone = next(i for i, text in enumerate(later) if i > on and "bluetoothd" in text)
        self.assertLess(off, on)
        self.assertLess(on, gone)
        self.assertEqual(self.texts("velloro.shell")[-1], "quitting: signal SIGTERM (15)")


if __name__ == "__main__":
    unittest.main()
