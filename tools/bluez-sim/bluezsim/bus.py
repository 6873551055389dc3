"""A private dbus-daemon with a permissive policy, for tests and demos."""

import subprocess
import tempfile
from pathlib import Path

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">100000000</limit>
  <limit name="reply_timeout">300000</limit>
</busconfig>
"""


def write_config(folder):
    """Writes folder/bus.conf for a bus on the socket folder/bus; returns the
    file's path. The C++ tests configure their buses with it too."""
    folder = Path(folder)
    path = folder / "bus.conf"
    path.write_text(CONFIG.format(socket=folder / "bus"))
    return path


class PrivateBus:
    """Runs dbus-daemon on a socket in a folder of its own until closed."""

    def __init__(self, folder=None):
        self._tmp = None if folder else tempfile.TemporaryDirectory(prefix="velloro-bus-")
        self.folder = Path(folder or self._tmp.name)
        self.process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={write_config(self.folder)}", "--nofork",
             "--print-address=1"], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)  # it only complains about fd limits
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            self.process.wait(5)
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()
        if self._tmp:
            self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
