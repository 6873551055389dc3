"""Two phones through the real velloro-bridge at once: each phone's writes
make its own messages, each gets its own replies, and what one phone does
(writing at its own MTU, unsubscribing with a reply held, leaving in the
middle of a reply) never costs the other a reply or its frame sync."""

import json
import time
import unittest

from velloro_testkit import CONNECTED, READY, frame, wait_until
from velloro_testkit.cases import BridgeTestCase
from velloro_testkit.standin import pattern, steer

A = "4C:57:CA:00:00:01"
B = "4C:57:CA:00:00:02"
PROMPT_S = 5  # the stand-in answers within milliseconds; a held reply takes far longer


def message(tag, size):
    """A JSON request of exactly `size` bytes that names its phone."""
    head = json.dumps({"from": tag, "pad": ""}).encode()
    return head.replace(b'""', b'"' + b"p" * (size - len(head)) + b'"')


def chunks(data, size):
    return [data[start:start + size] for start in range(0, len(data), size)]


class TwoPhones:
    """The cases every release shares; a subclass names the release."""

    # Signal path (before 5.76 bluetoothd notifies every subscriber): a
    # phone also hears the other's replies, whole frames between its own.
    hears_the_other = True

    def forwarded(self):
        return [bytes.fromhex(r["body_hex"]) for r in self.standin.requests()]

    def own_frames(self, phone, expected, timeout=30):
        """Waits for `phone`'s frames, its own replies among them; with
        per-phone delivery, nothing else. Replies to requests that are in
        flight together come as the add-on answers them, in any order."""
        count = len(expected)
        got = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got += phone.frames()
            mine = [f for f in got if f in expected]
            if len(mine) >= count:
                break
            time.sleep(0.02)
        if self.hears_the_other:
            got = [f for f in got if f in expected]
        self.assertCountEqual(got, expected)
        received = phone.received()
        self.assertEqual((received["partial"], received["truncated"]), (0, 0), received)

    def test_interleaved_writes_at_mtu_23_and_185_each_get_their_own_reply(self):
        # Writes without response of MTU - 3 bytes (20 and 182): the two
        # streams alternate write by write, so every boundary of one phone's
        # frame falls between the other's writes.
        small = self.ready_phone(A, mtu=23)
        large = self.sim.connect(B, mtu=185)
        large.subscribe()
        requests = {small: [message("A", 70), message("A", 45)],
                    large: [message("B", 400), message("B", 9)]}
        streams = {phone: chunks(b"".join(frame(r) for r in rs), mtu - 3)
                   for (phone, rs), mtu in zip(requests.items(), (23, 185))}
        while any(streams.values()):
            for phone, pieces in streams.items():
                if pieces:
                    self.assertEqual(phone.write(pieces.pop(0), kind="command"), "")
        for phone, expected in requests.items():
            self.own_frames(phone, expected)
        self.assertCountEqual(self.forwarded(), [r for rs in requests.values() for r in rs])

    def test_a_phone_subscribing_keeps_the_others_half_written_request(self):
        first = self.ready_phone(A)
        request = message("A", 300)
        data = frame(request)
        self.assertEqual(first.write(data[:10], kind="request"), "")
        second = self.sim.connect(B)
        second.subscribe()
        self.assertEqual(first.write(data[10:], kind="request"), "")
        self.own_frames(first, [request], PROMPT_S)
        second.unsubscribe()
        self.wait_status(CONNECTED)  # the first phone is still subscribed
        self.assertEqual(self.forwarded(), [request])

    def test_a_strangers_reply_reaches_nobody_also_once_it_subscribes(self):
        # A device that writes before it ever subscribed can hear no reply:
        # it goes, rather than waiting for that subscription and then
        # reaching every subscriber, the subscribed phone in the middle of
        # its own exchange.
        first = self.ready_phone(A)
        stranger = self.sim.connect(B)
        self.assertEqual(stranger.write_frame(message("B", 300)), "")
        wait_until(lambda: len(self.standin.requests()) == 1, 5,
                   "the stranger's request at the add-on")
        # The add-on answers at once: by the first phone's reply the
        # stranger's has come back.
        request = message("A", 200)
        self.assertEqual(self.request(first, request, PROMPT_S), request)
        stranger.subscribe()
        request = message("A", 250)
        self.assertEqual(self.request(first, request, PROMPT_S), request)
        heard = [request] if self.hears_the_other else []
        self.assertEqual(self.wait_frames(stranger, len(heard), PROMPT_S), heard)
        self.assertEqual((first.frames(), stranger.frames()), ([], []))


class TwoPhonesOnSignals(TwoPhones, BridgeTestCase):
    simulator_args = ("--version", "5.66")

    def test_the_bystander_keeps_frame_sync_when_the_other_leaves_mid_reply(self):
        # Both hear every notification, so the frame that began reaches the
        # bystander whole, and its own reply follows it.
        leaving = self.ready_phone(A)
        staying = self.sim.connect(B)
        staying.subscribe()
        size = 2 * 1024 * 1024  # long enough to be under way when its phone leaves
        self.assertEqual(leaving.write_frame(steer(body_size=size)), "")
        wait_until(lambda: staying.received()["bytes"] > 100_000, 30,
                   "the reply's start at the bystander")
        leaving.disconnect()
        request = message("B", 200)
        self.assertEqual(staying.write_frame(request), "")
        self.assertEqual(leaving.received()["partial"], 0)  # its link dropped it
        self.assertEqual(self.wait_frames(staying, 2, 60), [pattern(size), request])
        self.assertEqual(staying.received()["partial"], 0)


class TwoPhonesOnSockets(TwoPhones, BridgeTestCase):
    simulator_args = ("--version", "5.82")
    hears_the_other = False

    def test_a_reply_held_for_an_unsubscribed_phone_does_not_hold_the_others(self):
        # The reply comes while its phone is unsubscribed: it is kept whole
        # for that phone's return, and the other phone's replies go on.
        away = self.ready_phone(A)
        other = self.sim.connect(B)
        other.subscribe()
        away.unsubscribe()
        self.assertEqual(away.write_frame(b"held for A"), "")
        wait_until(lambda: len(self.standin.requests()) == 1, 5, "A's request at the add-on")
        # The add-on answers at once: by B's second request A's reply is held.
        for n in range(3):
            request = message("B", 100 + n)
            started = time.monotonic()
            self.assertEqual(self.request(other, request, PROMPT_S), request)
            self.assertLess(time.monotonic() - started, PROMPT_S)
        self.assertEqual(self.stack.status(), CONNECTED)  # B is still subscribed
        self.assertEqual(away.frames(), [])
        away.subscribe()
        self.assertEqual(self.wait_frames(away, 1, 10), [b"held for A"])
        other.unsubscribe()
        away.unsubscribe()
        self.wait_status(READY)
        self.assertEqual(other.frames(), [])


if __name__ == "__main__":
    unittest.main()
