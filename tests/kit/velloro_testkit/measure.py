"""Figures of a live process for the fault, load and soak runs: memory,
threads and open descriptors from /proc, a sampler that keeps their peaks, and the one line
format in which every figure is printed."""

import os
import threading
from pathlib import Path


def proc_status(pid):
    """VmRSS, VmHWM (KiB) and Threads of a live process, from /proc."""
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmRSS", "VmHWM", "Threads"):
            values[key] = int(rest.split()[0])
    return values


def open_descriptors(pid):
    """How many file descriptors a live process holds open."""
    return len(list(Path(f"/proc/{pid}/fd").iterdir()))


class Sampler:
    """Samples a process every `interval` seconds on a thread of its own and
    keeps the peaks; a context manager. Read the peaks after the block."""

    def __init__(self, pid, interval=0.05):
        self.pid = pid
        self.interval = interval
        self.peak_rss_kib = 0
        self.peak_threads = 0
        self._lock = threading.Lock()  # guards the peaks: both threads sample
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.sample()
            self._stop.wait(self.interval)

    def sample(self):
        """One sample now (also from the test's thread); None once the
        process is gone."""
        try:
            now = proc_status(self.pid)
        except (FileNotFoundError, ProcessLookupError):
            return None
        with self._lock:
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
    fields = " ".join(f"{key}={value}" for key, value in values.items())
    print(f"FIGURE {name} {fields}", flush=True)


def memory_bounds_apply():
    """Memory bounds hold for a plain build only: a sanitizer's shadow
    memory and quarantine of freed blocks inflate the figures."""
    return not os.environ.get("VELLORO_SANITIZE")
