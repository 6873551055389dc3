"""The status as the bridge shows it: the texts its status file and its tray
line carry, byte for byte, and where the file is."""

from pathlib import Path

OFF = "Bluetooth ist aus"
UNAUTHORIZED = "Bluetooth nicht erlaubt"
READY = "Bereit — warte aufs iPhone"
CONNECTED = "Verbunden mit iPhone"  # a simulated phone's name is "iPhone"
CHECKING = "Zustand wird geprüft …"  # the tray's line until the first status

STATUS_FILE = Path("VelloroBridge/status.txt")  # under the data folder
ADDON_CONFIG = Path("Anki2/addons21/velloro_connect/user_files/config.json")  # likewise


def status_lines(data_home):
    """The status file under `data_home` split at line feeds; [] while there
    is none. A whole file is three lines, each ended by a line feed."""
    try:
        return (Path(data_home) / STATUS_FILE).read_text(encoding="utf-8").split("\n")
    except FileNotFoundError:
        return []
