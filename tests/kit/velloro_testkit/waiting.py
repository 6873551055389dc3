"""Bounded waits: every wait in the tests ends, with a message saying what
did not happen."""

import time

POLL_S = 0.02


def wait_until(predicate, timeout, what="condition", *, retry_on=()):
    """Polls `predicate` until it returns something true and returns that;
    raises AssertionError after `timeout` seconds, naming `what` (a text, or
    a function giving one then). An exception of a type in `retry_on` counts
    as "not yet" (for services that are still starting)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except retry_on:
            value = None
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what() if callable(what) else what}")
        time.sleep(POLL_S)
