"""D-Bus names and constants shared by the simulator's parts."""

BLUEZ = "org.bluez"
ADAPTER_PATH = "/org/bluez/hci0"

OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
GATT_MANAGER = "org.bluez.GattManager1"
AD_MANAGER = "org.bluez.LEAdvertisingManager1"
GATT_SERVICE = "org.bluez.GattService1"
GATT_CHRC = "org.bluez.GattCharacteristic1"
GATT_DESC = "org.bluez.GattDescriptor1"
ADVERTISEMENT = "org.bluez.LEAdvertisement1"

HOSTNAME = "org.freedesktop.hostname1"
HOSTNAME_PATH = "/org/freedesktop/hostname1"

CONTROL = "org.velloro.BluezSim"
CONTROL_PATH = "/org/velloro/BluezSim"
CONTROL_IFACE = "org.velloro.BluezSim1"
CONTROL_ERROR = "org.velloro.BluezSim.Error"

# The bridge's characteristics, used when a control call names no UUID.
REQUEST_UUID = "a5f0d101-6c7b-4b3e-9a1d-2e4f8c7b1a01"
RESPONSE_UUID = "a5f0d102-6c7b-4b3e-9a1d-2e4f8c7b1a01"

# bluetoothd's limit for replies to WriteValue/ReadValue (gatt-db.c).
ATTRIBUTE_TIMEOUT_S = 5.0
MAX_ATTRIBUTE_VALUE = 512
DEFAULT_MTU = 185
