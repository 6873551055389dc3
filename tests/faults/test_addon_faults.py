"""The add-on failing in every way the bridge must absorb, through the real
velloro-bridge: each message still gets exactly one reply."""

import json
import time

from velloro_testkit import frame, wait_until
from velloro_testkit.cases import BridgeTestCase
from velloro_testkit.measure import Sampler, figure, memory_bounds_apply
from velloro_testkit.standin import pattern, steer

NOT_ANSWERING = "Anki antwortet nicht. Läuft es gerade?"
WRONG_KEY = "Falscher Schlüssel"


def write_stream(phone, stream, chunk=182):
    for start in range(0, len(stream), chunk):
        result = phone.write(stream[start:start + chunk])
        if result:
            raise AssertionError("write failed with ATT error " + result)


def error_object(text):
    return {"result": None, "error": text}


class AddonDown(BridgeTestCase):
    def test_a_stopped_add_on_gives_the_not_answering_error_at_once(self):
        phone = self.ready_phone()
        self.standin.close()
        started = time.monotonic()
        reply = phone.request(b'{"action":"version"}', timeout=20)
        elapsed = time.monotonic() - started
        self.assertEqual(json.loads(reply), error_object(NOT_ANSWERING))
        self.assertNotIn(b"\n", reply)
        self.assertLess(elapsed, 5)
        figure("addon_down", reply_seconds=f"{elapsed:.2f}")


class AddonSilent(BridgeTestCase):
    standin_args = ("--mode", "silent")

    def test_a_silent_add_on_gives_the_error_after_twelve_seconds(self):
        phone = self.ready_phone()
        started = time.monotonic()
        reply = phone.request(b'{"action":"version"}', timeout=30)
        elapsed = time.monotonic() - started
        self.assertEqual(json.loads(reply), error_object(NOT_ANSWERING))
        self.assertGreater(elapsed, 11.5)
        self.assertLess(elapsed, 16)
        self.assertEqual(len(self.standin.requests()), 1)
        figure("addon_silent", reply_seconds=f"{elapsed:.2f}")


class AddonAnswers(BridgeTestCase):
    def test_refusals_and_failures_come_back_as_the_rules_say(self):
        phone = self.ready_phone()
        cases = [
            ("403 empty", steer(status=403), json.dumps(error_object(WRONG_KEY))),
            ("403 with body", steer(status=403, body='{"error":"key"}'), '{"error":"key"}'),
            ("500 with body", steer(status=500, body="boom"), "boom"),
            ("500 empty", steer(status=500), ""),
            ("connection dropped", steer(drop=True), json.dumps(error_object(NOT_ANSWERING))),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                reply = phone.request(request, timeout=20)
                if expected.startswith('{"result"'):
                    self.assertEqual(json.loads(reply), json.loads(expected))
                else:
                    self.assertEqual(reply, expected.encode())

    def test_a_16_mib_body_arrives_whole_with_bounded_memory(self):
        phone = self.ready_phone(mtu=517)
        size = 16 * 1024 * 1024
        with Sampler(self.bridge.pid) as sampler:
            idle_rss = sampler.sample()["VmRSS"]
            started = time.monotonic()
            reply = phone.request(steer(body_size=size), timeout=300)
            elapsed = time.monotonic() - started
        self.assertEqual(len(reply), size)
        self.assertEqual(reply, pattern(size))
        self.assertEqual(phone.received()["truncated"], 0)
        # The body, its frame and a chunk or two in flight; far from a copy
        # per notification.
        if memory_bounds_apply():
            self.assertLess(sampler.peak_rss_kib - idle_rss, 8 * size // 1024)
        figure("addon_16mib", seconds=f"{elapsed:.1f}", idle_rss_kib=idle_rss,
               peak_rss_kib=sampler.peak_rss_kib, peak_threads=sampler.peak_threads)

    def test_an_add_on_restarting_in_a_burst_leaves_no_message_unanswered(self):
        phone = self.ready_phone()
        count = 40
        bodies = [f"reply {i}" for i in range(count)]
        frames = [frame(steer(body=b, delay_ms=200 + (i * 97) % 600)) for i, b in enumerate(bodies)]
        first, second = b"".join(frames[:count // 2]), b"".join(frames[count // 2:])
        write_stream(phone, first)
        wait_until(lambda: len(self.standin.requests()) >= 10, 20, "10 requests at the add-on")
        self.standin.close()
        write_stream(phone, second)  # some of these find the add-on down
        self.standin = self.stack.restart_standin()

        replies = phone.wait_frames(count, 60)
        time.sleep(1)
        self.assertEqual(phone.frames(), [], "more replies than messages")
        error = json.dumps(error_object(NOT_ANSWERING))
        answered = [r.decode() for r in replies if not r.startswith(b'{"')]
        failed = [r for r in replies if r.startswith(b'{"')]
        for reply in failed:
            self.assertEqual(json.loads(reply), json.loads(error))
        self.assertEqual(len(answered) + len(failed), count)
        self.assertEqual(len(set(answered)), len(answered), "a reply came twice")
        self.assertLessEqual(set(answered), set(bodies))
        figure("addon_restart_burst", messages=count, answered=len(answered),
               error_replies=len(failed))

        after = b'{"after":"restart"}'
        self.assertEqual(phone.request(after, timeout=20), after)
