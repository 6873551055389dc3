#!/usr/bin/env bash
# Sets up and builds, then runs the real velloro-bridge against the BlueZ
# simulator on a private bus, with the stand-in add-on on 127.0.0.1 and a
# simulated phone that sends a few requests. Ends by itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
# The demo composes the relay with the Python test kit.
PYTHONPATH="$root/tests/kit:$root/tools/bluez-sim:$root/tools/addon-standin${PYTHONPATH:+:$PYTHONPATH}" \
    "$root/tools/bluez-sim/demo-relay" "${BUILD_DIR:-$root/build}/app/velloro-bridge"
