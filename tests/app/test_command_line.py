"""The command line of the real velloro-bridge: the options print and end
with status 0 without starting anything; every other argument is refused
in one line with status 2."""

import os
import subprocess
import tempfile
import unittest

from velloro_testkit.sanitizers import sanitizer_settings

BRIDGE = os.environ["VELLORO_BRIDGE"]


def run(*arguments, env=None):
    # No bus and no display: an option that started the bridge would show
    # itself in the log on stderr, and would not end.
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tempfile.gettempdir(),
            "LANG": "C.UTF-8",
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent", "QT_QPA_PLATFORM": "offscreen",
            **sanitizer_settings()}
    return subprocess.run([BRIDGE, *arguments], env={**base, **(env or {})}, capture_output=True,
                          text=True, timeout=20)


class OptionsTest(unittest.TestCase):
    def test_help_and_version_print_and_end(self):
        for arguments in (["--help"], ["-h"], ["--version"], ["-v"], ["--version", "--help"]):
            with self.subTest(arguments=arguments):
                result = run(*arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "", "nothing was started, so nothing is logged")
        self.assertEqual(run("--version").stdout, "velloro-bridge 0.1\n")
        help_text = run("--help").stdout
        self.assertTrue(help_text.startswith("Aufruf: velloro-bridge"), help_text)
        for option in ("--help", "--version"):
            self.assertIn(option, help_text)
        self.assertEqual(run("-h").stdout, help_text)

    def test_anything_else_is_refused_in_one_line(self):
        cases = [
            (["--foo"], "„--foo“"),
            (["-x"], "„-x“"),
            (["-hv"], "„-hv“"),  # one word, not -h and -v
            (["--version=2"], "„--version=2“"),
            (["extra"], "„extra“"),
            (["--help", "extra"], "„extra“"),
            (["--"], "„--“"),
            ([""], "„“"),
        ]
        for arguments, named in cases:
            with self.subTest(arguments=arguments):
                result = run(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("velloro-bridge: "), lines[0])
                self.assertIn(named, lines[0])
                self.assertIn("--help", lines[0])


if __name__ == "__main__":
    unittest.main()
