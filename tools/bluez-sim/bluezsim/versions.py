"""The bluetoothd releases the simulator can play, and what differs between
them on the notification path."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Features:
    version: str
    # One notify socket per device connection instead of one per
    # characteristic (5.69 on).
    socket_per_device: bool
    # Bytes read from a device's notify socket go to that device alone
    # (5.76 on); before, to every device whose CCC is on.
    delivery_per_device: bool
    # Adapter1 has Connectable (5.79 on).
    connectable: bool


VERSIONS = {
    "5.66": Features("5.66", False, False, False),
    "5.72": Features("5.72", True, False, False),
    "5.82": Features("5.82", True, True, True),
}
DEFAULT = "5.66"
