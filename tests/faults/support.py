"""Helpers shared by the fault, load and soak runs: frames, the stand-in's
body pattern, a sampler of the bridge's memory and threads, and the one
line format in which every figure is printed."""

import json
import os
import threading


def frame(payload):
    return len(payload).to_bytes(4, "big") + payload


def pattern(size):
    """The stand-in's body for "body_size": byte i is i % 251."""
    return (bytes(range(251)) * (size // 251 + 1))[:size]


def steer(**standin):
    """A request body that steers the stand-in's answer."""
    return json.dumps({"standin": standin}).encode()


def decode_frames(stream):
    """The payloads of the complete frames at the start of a byte stream."""
    out, pos = [], 0
    while len(stream) - pos >= 4:
        length = int.from_bytes(stream[pos:pos + 4], "big")
        if len(stream) - pos - 4 < length:
            break
        out.append(stream[pos + 4:pos + 4 + length])
        pos += 4 + length
    return out


def proc_status(pid):
    """VmRSS, VmHWM (KiB) and Threads of a live process, from /proc."""
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                values[key] = int(rest.split()[0])
    return values


class Sampler:
    """Samples a process every `interval` seconds on a thread of its own;
    keeps the peaks. Use as a context manager."""

    def __init__(self, pid, interval=0.05):
        self.pid = pid
        self.interval = interval
        self.peak_rss_kib = 0
        self.peak_threads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.sample()
            self._stop.wait(self.interval)

    def sample(self):
        try:
            now = proc_status(self.pid)
        except (FileNotFoundError, ProcessLookupError):
            return None
        self.peak_rss_kib = max(self.peak_rss_kib, now["VmRSS"], now["VmHWM"])
        self.peak_threads = max(self.peak_threads, now["Threads"])
        return now

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.sample()


def figure(name, **values):
    """One measured figure on stdout, as a line that docs and people grep for."""
    print("FIGURE %s %s" % (name, " ".join("%s=%s" % kv for kv in values.items())), flush=True)


def memory_bounds_apply():
    """Memory bounds hold for a plain build only: a sanitizer's shadow
    memory and quarantine of freed blocks inflate the figures."""
    return not os.environ.get("VELLORO_SANITIZE")
