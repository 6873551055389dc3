#!/bin/sh
# Runs inside the guest (started by its init): brings up the system bus,
# four virtual LE controllers that see each other (the bridge's, two phones'
# and a partner that lines up the second phone's link handles) and
# bluetoothd, adds the ordinary user the bridge runs as, then hands over to
# checks.py, which runs the checks. Logs and results go to out/ on the host
# share.
share=/mnt/host
out=$share/out
work=/run/vm
mkdir -p "$work"
cp "$share"/* "$work/" 2>/dev/null
cd "$work" || exit 1
log() { echo "guest: [$(cut -d' ' -f1 /proc/uptime) s] $*"; }

log "up"
hostname velloro-vm
busybox ip link set lo up
for module in bluetooth hci_vhci ecdh_generic cmac algif_hash algif_skcipher; do
    modprobe "$module"
done

mkdir -p /run/dbus /var/lib/dbus
dbus-uuidgen --ensure
dbus-daemon --system --fork

# An ordinary user, in no group that the bus policies name.
echo "anna:x:1000:1000:Anna:/run/vm/home:/bin/sh" >> /etc/passwd
echo "anna:x:1000:" >> /etc/group

# All controllers must come from one btvirt; a slow guest can make its
# start time out, so try again until the kernel lists four.
for attempt in 1 2 3 4 5; do
    btvirt -l4 > "$out/btvirt.log" 2>&1 &
    btvirt=$!
    for i in $(seq 1 20); do
        [ "$(btmgmt info 2>/dev/null | grep -c '^hci[0-9]:')" -ge 4 ] && break 2
        sleep 0.5
    done
    kill "$btvirt" 2>/dev/null
    wait "$btvirt" 2>/dev/null
    log "btvirt attempt $attempt gave no four controllers"
done
log "controllers: $(btmgmt info 2>/dev/null | grep -c '^hci[0-9]:')"

# The program under test must own hci0 alone until it advertises, so
# bluetoothd powers nothing by itself. Plain ATT (one channel) and the MTU
# iPhones commonly ask for, as a phone's link has.
mkdir -p /etc/bluetooth
cat > /etc/bluetooth/main.conf <<'CONF'
[Policy]
AutoEnable=false
[GATT]
Channels=1
ExchangeMTU=185
CONF
# What bluetoothd and the peripheral say to each other (notifications and
# method returns aside), from bluetoothd's first announcement on. No method
# returns: a monitor gets a duplicate of every descriptor a message carries,
# and one that lags behind (the phones' GetManagedObjects answers are large)
# keeps the bus holding AcquireNotify's socket, so bluetoothd's closing it
# would reach the bridge late.
dbus-monitor --system "interface='org.bluez.GattManager1'" \
    "interface='org.bluez.LEAdvertisingManager1'" "interface='org.bluez.LEAdvertisement1'" \
    "interface='org.bluez.GattCharacteristic1'" "type='error'" \
    "interface='org.freedesktop.DBus.ObjectManager'" \
    "type='method_call',interface='org.freedesktop.DBus.Properties',member='Set'" \
    > "$out/dbus-monitor.log" 2>&1 &
/usr/libexec/bluetooth/bluetoothd -n -d >> "$out/bluetoothd.log" 2>&1 &
echo $! > /run/vm/bluetoothd.pid
for i in $(seq 1 40); do
    dbus-send --system --print-reply --dest=org.bluez /org/bluez/hci1 \
        org.freedesktop.DBus.Properties.Get string:org.bluez.Adapter1 string:Address \
        > /dev/null 2>&1 && break
    sleep 0.5
done
log "bluetoothd ready"
btmon -w "$out/btmon.snoop" > /dev/null 2>&1 &
python3 checks.py --target "$(cat target)" --results "$out/results.txt" \
    --logs "$out" > "$out/central.log" 2>&1
log "checks.py exited with $?"
echo DONE > "$out/state"
sync
