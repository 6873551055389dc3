#!/usr/bin/env bash
# The relay against real bluetoothd, virtual controllers and a real central,
# in a virtual machine booted under qemu (no KVM needed).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/tests/vm/run.sh"
