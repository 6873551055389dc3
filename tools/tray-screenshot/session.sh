#!/usr/bin/env bash
# Inside the private session bus: the panel, the bridge, the open menu, the
# picture. Arguments: the bridge binary and the PNG to write.
set -euo pipefail
bridge=$1
shot=$2
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT

xfce4-panel --disable-wm-check >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true && break
    sleep 0.2
done
"$bridge" &
pids+=($!)
sleep 3

# The status tray sits left of the clock at the right end of the 1024 px
# wide panel; a right click opens the menu as the panel draws it.
xdotool mousemove 960 14 click 3
sleep 1.5
import -window root "$shot"
