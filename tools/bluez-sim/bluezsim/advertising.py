"""An advertisement as bluetoothd 5.66 parses it (parse_advertisement).

parse_advertisement() takes the reply of Properties.GetAll on the
advertisement object and returns what goes on air in legacy PDUs, or raises
BluezError "Failed to parse advertisement." like bluetoothd.
"""

from dataclasses import dataclass

import dbus

from . import uuids
from .errors import BluezError

LEGACY_LENGTH = 31
FLAGS_LENGTH = 3
NAME_LENGTH = LEGACY_LENGTH - 2
INCLUDES = {"tx-power", "appearance", "local-name"}
# Properties bluetoothd reads, with the D-Bus type each must have.
SCALARS = {
    "Type": dbus.String, "LocalName": dbus.String, "Appearance": dbus.UInt16,
    "Duration": dbus.UInt16, "Timeout": dbus.UInt16,
    "Discoverable": dbus.Boolean, "DiscoverableTimeout": dbus.UInt16,
    "SecondaryChannel": dbus.String, "MinInterval": dbus.UInt32,
    "MaxInterval": dbus.UInt32, "TxPower": dbus.Int16,
}


@dataclass
class Advertisement:
    owner: str
    path: str
    type: str
    service_uuids: list
    name: bytes  # as put into the scan response
    name_shortened: bool
    discoverable: bool


def _uuid_list(props, key):
    value = props.get(key, dbus.Array([], signature="s"))
    if not isinstance(value, dbus.Array) or value.signature not in ("s", None):
        raise ValueError(key)
    parsed = [uuids.normalize(v) for v in value]
    if None in parsed:
        raise ValueError(key)
    return parsed


def _uuid_list_length(parsed):
    """Bytes of the AD structures for a UUID list, one per UUID size."""
    length = 0
    for size in (2, 4, 16):
        count = sum(1 for u in parsed if uuids.encoded_size(u) == size)
        if count:
            length += 2 + size * count
    return length


def _dict_length(props, key, key_size):
    value = props.get(key, dbus.Dictionary())
    if not isinstance(value, dbus.Dictionary):
        raise ValueError(key)
    length = 0
    for entry_key, data in value.items():
        if key_size is None:  # ServiceData: keyed by UUID text
            uuid = uuids.normalize(entry_key)
            if uuid is None:
                raise ValueError(key)
            size = uuids.encoded_size(uuid)
        else:
            size = key_size
        if not isinstance(data, dbus.Array):
            raise ValueError(key)
        length += 2 + size + len(data)
    return length


def parse_advertisement(owner, path, props, adapter_alias):
    """What the advertisement puts on air, checked as bluetoothd does."""
    try:
        for key, dbus_type in SCALARS.items():
            if key in props and not isinstance(props[key], dbus_type):
                raise ValueError(key)
        kind = str(props.get("Type", ""))
        if kind not in ("broadcast", "peripheral"):
            raise ValueError("Type")
        service_uuids = _uuid_list(props, "ServiceUUIDs")
        solicit = _uuid_list(props, "SolicitUUIDs")
        includes = props.get("Includes", dbus.Array([], signature="s"))
        if not isinstance(includes, dbus.Array) or not set(map(str, includes)) <= INCLUDES:
            raise ValueError("Includes")
        includes = set(map(str, includes))
        name = adapter_alias if "local-name" in includes else ""
        local_name = str(props.get("LocalName", ""))
        if local_name:
            if name:
                raise ValueError("Local name already included")
            name = local_name
        discoverable = bool(props.get("Discoverable", False))

        budget = LEGACY_LENGTH - (FLAGS_LENGTH if discoverable else 0)
        used = (_uuid_list_length(service_uuids) + _uuid_list_length(solicit)
                + _dict_length(props, "ManufacturerData", 2)
                + _dict_length(props, "ServiceData", None)
                + _dict_length(props, "Data", 0)
                + (3 if "tx-power" in includes or "TxPower" in props else 0))
        if used > budget:
            raise ValueError("too long")
    except ValueError:
        raise BluezError("Failed", "Failed to parse advertisement.") from None
    encoded = name.encode("utf-8")
    return Advertisement(owner, path, kind, service_uuids, encoded[:NAME_LENGTH],
                         len(encoded) > NAME_LENGTH, discoverable)
