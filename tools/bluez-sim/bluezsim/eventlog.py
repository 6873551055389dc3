"""The simulator's event log: what it saw and did, numbered."""

import collections
import sys

KEEP = 20000  # entries kept; older ones are forgotten


class EventLog:
    def __init__(self, echo):
        self.entries = collections.deque(maxlen=KEEP)
        self.seq = 0
        self.echo = echo
        self.listeners = []

    def __call__(self, text):
        self.seq += 1
        self.entries.append((self.seq, text))
        if self.echo:
            print(self.seq, text, file=sys.stderr, flush=True)
        for listener in self.listeners:
            listener(self.seq, text)

    def since(self, seq):
        return [(n, t) for n, t in self.entries if n > seq]
