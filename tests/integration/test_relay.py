"""Requests through the real velloro-bridge: phone → bridge → add-on → phone."""

import json
import time
import unittest

import dbus

from velloro_testkit import CONNECTED, READY, frame, wait_until
from velloro_testkit.cases import BridgeTestCase
from velloro_testkit.standin import pattern


def write_stream(phone, stream, chunk):
    for start in range(0, len(stream), chunk):
        result = phone.write(stream[start:start + chunk])
        if result:
            raise AssertionError("write failed with ATT error " + result)


class Relay(BridgeTestCase):
    def test_one_request_travels_the_whole_road(self):
        phone = self.ready_phone()
        for n, kind in enumerate(("command", "request")):  # write without / with response
            with self.subTest(kind):
                request = json.dumps({"action": "deckNames", "version": 6, "via": kind}).encode()
                # Split over writes of 7 bytes: the length field itself is cut.
                self.assertEqual(phone.write_frame(request, chunk=7, kind=kind), "")
                self.assertEqual(phone.wait_frames(1, 15), [request])
                posted = self.standin.requests()[n]
                self.assertEqual((posted["method"], posted["path"], posted["content_type"]),
                                 ("POST", "/", "application/json"))
                self.assertEqual(bytes.fromhex(posted["body_hex"]), request)
        self.wait_status(CONNECTED)

    def replies_at(self, mtus):
        """A reply of several notifications at each ATT MTU, one phone each."""
        message = b'{"pad":"' + b"y" * 200 + b'"}'
        self.ready_phone("4C:57:CA:00:01:00").disconnect()
        for n, mtu in enumerate(mtus):
            with self.subTest(mtu=mtu):
                phone = self.sim.connect(f"4C:57:CA:00:00:{n:02d}", mtu=mtu)
                phone.subscribe()
                self.assertEqual(phone.request(message, timeout=5), message)
                self.assertEqual(phone.received()["truncated"], 0)
                phone.disconnect()

    def test_replies_fit_the_phones_mtu(self):
        self.replies_at([25, 26, 100, 185, 247, 517])

    # Chunks never go below 20 bytes, but bluetoothd cuts each notification
    # to MTU - 5 bytes: 18 at the default MTU of 23, so the layer must split.
    def test_replies_fit_the_smallest_mtus(self):
        self.replies_at([23, 24])

    def test_add_on_down_gives_a_json_error_reply(self):
        phone = self.ready_phone()
        self.standin.close()
        reply = json.loads(phone.request(b'{"action":"version"}', timeout=20))
        self.assertEqual(set(reply), {"result", "error"})
        self.assertIsNone(reply["result"])
        self.assertTrue(reply["error"])

    def test_reply_of_4_mib_through_a_185_byte_mtu(self):
        phone = self.ready_phone(mtu=185)
        size = 4 * 1024 * 1024
        started = time.monotonic()
        reply = phone.request(json.dumps({"standin": {"body_size": size}}).encode(), timeout=120)
        elapsed = time.monotonic() - started
        self.assertEqual(len(reply), size)
        self.assertEqual(reply, pattern(size))
        received = phone.received()
        self.assertEqual(received["truncated"], 0)  # chunks fit min(MTU - 5, 512)
        self.assertLessEqual(received["largest"], 180)
        self.assertEqual(received["bytes"], size + 4)
        print(f"4 MiB reply at MTU 185: {elapsed:.1f} s, {received['notifications']} notifications")

    def test_fifty_messages_in_flight(self):
        phone = self.ready_phone(mtu=185)
        expected = []
        stream = b""
        for i in range(50):
            # Replies of several notifications each, finishing out of order.
            body = f"reply {i} " + "x" * (300 + 37 * i)
            expected.append(body.encode())
            stream += frame(json.dumps({"n": i, "standin": {"body": body,
                                                            "delay_ms": (i * 53) % 400}}).encode())
        write_stream(phone, stream, 182)  # writes straddle frame boundaries
        replies = phone.wait_frames(50, 60)
        self.assertCountEqual(replies, expected)  # whole frames, never interleaved
        self.assertEqual(len(self.standin.requests()), 50)

    def test_garbage_then_resubscription_then_a_good_frame(self):
        phone = self.ready_phone()
        # A length field of 4 GiB - 1: the bridge waits for bytes that never come.
        write_stream(phone, b"\xff\xff\xff\xffgarbage" + frame(b'{"lost":true}'), 182)
        with self.assertRaises(dbus.DBusException):
            phone.wait_frames(1, 1)
        self.assertEqual(self.standin.requests(), [])
        phone.unsubscribe()
        self.wait_status(READY)
        phone.subscribe()
        self.wait_status(CONNECTED)
        self.assertEqual(phone.request(b'{"good":true}', timeout=15), b'{"good":true}')
        self.assertEqual(len(self.standin.requests()), 1)

    def test_a_partial_frame_is_dropped_on_resubscription(self):
        phone = self.ready_phone()
        phone.write(frame(b'{"first":"half of it"}')[:10])
        phone.unsubscribe()
        phone.subscribe()
        self.wait_status(CONNECTED)
        self.assertEqual(phone.request(b'{"second":1}', timeout=15), b'{"second":1}')

    def test_a_reply_cut_by_an_unsubscription_arrives_whole_after_resubscribing(self):
        # Notifications on their way when a phone unsubscribes are lost on
        # any stack, so the phone leaves while its reply is held back: a
        # second phone subscribing mid-reply holds it, and that phone then
        # leaves too. The first keeps the part it has; the bridge keeps the
        # rest and a reply queued behind it, and sends both once the first
        # phone is back (with two connected, its subscription is known at
        # its next write).
        phone = self.ready_phone(mtu=185)
        size = 4 * 1024 * 1024
        self.assertEqual(phone.write_frame(json.dumps({"standin": {"body_size": size}}).encode()), "")
        wait_until(lambda: phone.received()["partial"] > 0, 30, "the reply's first notifications")
        other = self.sim.connect("4C:57:CA:00:00:02", mtu=185)
        other.subscribe()
        wait_until(self.settled(phone), 10, "the reply to be held back")
        held = phone.received()["partial"]
        self.assertLess(held, size + 4, "the reply was whole before the second phone came")
        phone.unsubscribe()
        other.unsubscribe()  # the last subscriber: now the bridge hears of both
        self.wait_status(READY)
        self.assertEqual(phone.received()["partial"], held)

        phone.subscribe()
        behind = b'{"queued":"behind"}'
        self.assertEqual(phone.write_frame(behind), "")
        self.assertEqual(phone.wait_frames(2, 120), [pattern(size), behind])
        self.assertEqual(phone.received()["partial"], 0)
        self.assertNotIn(pattern(size), other.frames())
        self.assertEqual(phone.request(b'{"after":"back"}', timeout=15), b'{"after":"back"}')

    @staticmethod
    def settled(phone):
        """A check that holds once two looks in a row find nothing new."""
        seen = []

        def check():
            seen.append(phone.received()["bytes"])
            time.sleep(0.2)
            return len(seen) >= 2 and seen[-1] == seen[-2]
        return check


if __name__ == "__main__":
    unittest.main()
