"""The status file's path as someone else may have left it: a symbolic link
at status.txt is replaced by the bridge's own file, and the file it points
to is neither written nor created."""

import unittest

from velloro_testkit import READY
from velloro_testkit.cases import BridgeTestCase


class StatusFileLink(BridgeTestCase):
    def test_a_link_at_the_status_path_is_replaced_not_followed(self):
        outside = self.stack.home / "outside"
        outside.mkdir()
        cases = [
            # (name, the link's target, what the target holds beforehand or None)
            ("link to a file", outside / "precious.txt", "precious data\n"),
            ("dangling link", outside / "created-by-the-bridge.txt", None),
        ]
        for name, target, content in cases:
            with self.subTest(name):
                self.stack.stop_bridge()
                self.status_file.parent.mkdir(parents=True, exist_ok=True)
                self.status_file.unlink(missing_ok=True)
                if content is not None:
                    target.write_text(content)
                    target.chmod(0o640)
                self.status_file.symlink_to(target)
                self.bridge = self.stack.start_bridge()
                self.wait_status(READY)
                self.assertFalse(self.status_file.is_symlink(), "the link is still there")
                self.assertTrue(self.status_file.is_file())
                if content is None:
                    self.assertFalse(target.exists(), "the bridge created the link's target")
                else:
                    self.assertEqual(target.read_text(), content)
                    self.assertEqual(target.stat().st_mode & 0o777, 0o640)
                self.assertEqual(sorted(p.name for p in outside.iterdir()),
                                 sorted(t.name for _, t, c in cases if c is not None))


if __name__ == "__main__":
    unittest.main()
