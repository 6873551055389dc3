"""The simulator's second adapter and the message orders it can force, against
tiny_peripheral.py: an adapter going while another stays, AcquireNotify
answers that bluetoothd reads late or cannot use, and a write handed on after
its disconnect was announced."""

import time
import unittest

from test_sim_versions import A, B, events, hangups, rig, tiny_response, wait_sockets
from velloro_testkit import frame, wait_until


def started(tiny):
    return [e for e in tiny.calls() if e["call"] in ("StartNotify", "StopNotify")]


class SecondAdapter(unittest.TestCase):
    def test_each_adapter_keeps_its_own_registrations_and_phones(self):
        with rig("5.82", register=False) as (sim, tiny):
            sim.add_adapter("hci1")
            for adapter in ("hci0", "hci1"):
                for cmd in ("register_app", "register_ad"):
                    self.assertEqual(tiny.command(cmd, adapter=adapter)["reply"], "ok")
            self.assertEqual(sorted(a["adapter"] for a in sim.applications()), ["hci0", "hci1"])
            self.assertEqual(sorted(a["adapter"] for a in sim.advertising()), ["hci0", "hci1"])
            first = sim.connect(A)  # the first adapter on air
            self.assertTrue(first.path.startswith("/org/bluez/hci0/"), first.path)

            sim.remove_adapter("hci0")
            self.assertEqual([a["adapter"] for a in sim.applications()], ["hci1"])
            self.assertEqual([a["adapter"] for a in sim.advertising()], ["hci1"])
            second = sim.connect(B)
            self.assertTrue(second.path.startswith("/org/bluez/hci1/"), second.path)
            second.subscribe()
            wait_sockets(sim, 1)
            tiny.command("notify", hex=frame(b"on hci1").hex())
            self.assertEqual(second.wait_frames(1, 5), [b"on hci1"])


class LateAnswers(unittest.TestCase):
    def test_an_answer_read_after_the_phone_left_is_dropped_without_a_start_notify(self):
        # bluetoothd drops an answer whose link has gone before it reads it:
        # a refusal then brings no StartNotify, though the phone came back.
        with rig("5.66") as (sim, tiny):
            tiny.command("acquire", mode="org.bluez.Error.NotSupported")
            sim.hold_acquire_replies()
            phone = sim.connect(A)
            phone.subscribe()
            tiny.wait_call("AcquireNotify")
            phone.disconnect()
            phone = phone.reconnect()
            sim.hold_acquire_replies(False)
            wait_until(lambda: any("reply ignored" in e for e in events(sim)), 5, "the drop")
            time.sleep(0.1)
            self.assertEqual(started(tiny), [])

    def test_on_off_on_before_the_first_answer_is_read_keeps_the_first_socket(self):
        # 5.82 takes the first answer's socket; the second answer finds it
        # and its fd is never read nor closed. An app that dropped the first
        # socket for the second is left writing where nobody reads.
        with rig("5.82") as (sim, tiny):
            sim.hold_acquire_replies()
            phone = sim.connect(A)
            phone.subscribe()
            phone.unsubscribe()
            phone.subscribe()
            tiny.wait_call("AcquireNotify", 2)
            sim.hold_acquire_replies(False)
            wait_until(lambda: any("is never read" in e for e in events(sim)), 5, "the leak")
            self.assertEqual(" ".join(events(sim)).count("socket, mtu"), 1)
            tiny.command("sock_write", device=phone.path, hex=frame(b"lost").hex())
            tiny.command("notify", hex=frame(b"by signal").hex())
            self.assertEqual(phone.wait_frames(1, 5), [b"by signal"])
            self.assertEqual(phone.received()["partial"], 0)

    def test_an_unusable_socket_is_closed_unread_beside_a_start_notify(self):
        with rig("5.82") as (sim, tiny):
            sim.refuse_next_socket()
            phone = sim.connect(A)
            phone.subscribe()
            tiny.wait_call("StartNotify")
            wait_until(lambda: hangups(tiny) == [phone.path], 5, "the hang-up")
            self.assertIn(f"AcquireNotify {tiny_response(tiny)}: unusable answer, "
                          "StartNotify instead", events(sim))
            tiny.command("notify", hex=frame(b"by signal").hex())
            self.assertEqual(phone.wait_frames(1, 5), [b"by signal"])


class LateWrite(unittest.TestCase):
    def test_a_write_reaches_the_app_after_connected_went_false(self):
        with rig("5.82") as (sim, tiny):
            phone = sim.connect(A)
            phone.disconnect_then_write(b"late")
            write = tiny.wait_call("WriteValue")[0]
            self.assertEqual(write["args"][0], b"late".hex())
            seen = tiny.entries()
            gone = next(i for i, e in enumerate(seen)
                        if e.get("signal") == "PropertiesChanged" and e["path"] == phone.path
                        and e["args"][1].get("Connected") is False)
            self.assertLess(gone, seen.index(write))


if __name__ == "__main__":
    unittest.main()
