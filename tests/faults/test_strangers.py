"""Other devices in radio range, through the real velloro-bridge: any of
them can connect and write without subscribing or pairing. What a stranger
writes, and what a phone leaves behind when it goes, must never cost the
subscribed phone a reply."""

import json
import unittest

from velloro_testkit.cases import BridgeTestCase

PHONE = "4C:57:CA:00:00:01"
STRANGER = "4C:57:CA:00:00:02"
PROMPT_S = 5  # the stand-in answers at once; a reply held behind anything takes far longer


class Strangers:
    """The cases every release shares; a subclass names the release."""

    def forwarded(self):
        return [bytes.fromhex(r["body_hex"]) for r in self.standin.requests()]

    def prompt_request(self, phone, request):
        self.assertEqual(self.request(phone, request, PROMPT_S), request)

    def stranger_writes_between_requests(self, rounds):
        """The phone relays while a stranger that never subscribes writes
        `rounds[i]` (a list of writes) before the phone's request i."""
        phone = self.ready_phone(PHONE)
        stranger = self.sim.connect(STRANGER)
        sent = []
        for n, writes in enumerate(rounds):
            for value in writes:
                self.assertEqual(stranger.write(value), "")
            request = json.dumps({"round": n}).encode()
            self.prompt_request(phone, request)
            sent.append(request)
        self.assertEqual(self.forwarded(), sent)  # the stranger completed no frame
        self.assertEqual(phone.frames(), [])
        stranger.disconnect()
        self.prompt_request(phone, b'{"after":"the stranger left"}')

    def test_four_bytes_ff_from_a_stranger(self):
        # A declared length of 4 GiB - 1 on the stranger's own link.
        self.stranger_writes_between_requests([[b"\xff\xff\xff\xff"], [], []])

    def test_a_stranger_trickling_a_frame_that_claims_1_mib(self):
        piece = b"\xab" * 182
        start = [(1 << 20).to_bytes(4, "big") + piece[4:]]
        self.stranger_writes_between_requests([start] + [[piece] * 90] * 4)


class StrangersOnSignals(Strangers, BridgeTestCase):
    simulator_args = ("--version", "5.66")


class StrangersOnSockets(Strangers, BridgeTestCase):
    simulator_args = ("--version", "5.82")

    def test_a_departed_phones_queued_messages_never_reach_the_add_on(self):
        # 128,000 empty frames in a few hundred writes take the add-on about
        # a minute to answer; the phone leaves once they are written.
        # The leaving phone subscribes first: when an unbonded phone leaves,
        # bluetoothd closes the oldest socket, whoever holds it (bluez#1452).
        leaving = self.ready_phone(STRANGER, mtu=517)
        other = self.sim.connect(PHONE)
        other.subscribe()
        writes = 1000
        for _ in range(writes):
            self.assertEqual(leaving.write(b"\x00" * 512), "")  # 128 empty frames
        leaving.disconnect()

        def empties():
            return sum(r["length"] == 0 for r in self.standin.requests())

        self.prompt_request(other, b'{"after":"the flood"}')
        reached = empties()
        # The add-on answers one more request of the phone that stayed:
        # nothing of the departed phone's came meanwhile.
        self.prompt_request(other, b'{"after":"the flood","again":true}')
        self.assertEqual(empties(), reached)
        self.assertLess(reached, 128 * writes)
        print(f"of {128 * writes} empty frames, {reached} reached the add-on")


if __name__ == "__main__":
    unittest.main()
