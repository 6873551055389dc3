"""A bluetoothd 5.66 stand-in with simulated phones, on a private D-Bus bus."""
