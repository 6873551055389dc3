"""UUID text as bluetoothd parses it (bt_string_to_uuid)."""

import re

BASE_SUFFIX = "-0000-1000-8000-00805f9b34fb"
_UUID128 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
_SHORT = re.compile(r"^(0x)?([0-9a-f]{4}|[0-9a-f]{8})$")


def normalize(text):
    """The lower-case 128-bit form of a 16-, 32- or 128-bit UUID, or None."""
    text = str(text).lower()
    if _UUID128.match(text):
        return text
    short = _SHORT.match(text)
    if short:
        return short.group(2).rjust(8, "0") + BASE_SUFFIX
    return None


def encoded_size(uuid128):
    """Bytes the UUID takes in advertising data: 2, 4 or 16."""
    if not uuid128.endswith(BASE_SUFFIX):
        return 16
    return 2 if uuid128.startswith("0000") else 4
