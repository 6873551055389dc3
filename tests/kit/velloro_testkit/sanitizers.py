"""The sanitizer runtimes' settings, for tests that start the bridge with an
environment of their own: under the sanitizer suite the bridge then runs
with the suite's options and suppression files, as the tests themselves do,
instead of the runtimes' defaults."""

import os

SETTINGS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def sanitizer_settings():
    """The settings of this process's environment that the runtimes read."""
    return {name: os.environ[name] for name in SETTINGS if name in os.environ}
