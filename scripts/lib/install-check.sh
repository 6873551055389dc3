#!/usr/bin/env bash
# bash scripts/lib/install-check.sh SUITE DEB [WORKDIR]
#
# The install-run-remove check of one .deb: a clean "plain" root of SUITE
# (scripts/lib/roots.sh, cached; only the Essential packages and apt), and
# in a throwaway overlay of it apt-get install of the .deb, the installed
# /usr/bin/velloro-bridge run headless against bluez-sim and the stand-in
# add-on on this host with a simulated phone relaying requests, apt-get
# purge, and the root's file list compared before and after
# (scripts/lib/install_check.py). Logs stay in WORKDIR (default: a new
# folder beside the .deb). Prints one line per check; exits non-zero when
# one failed. Needs root, mmdebstrap and the network to the package source.
set -euo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=roots.sh
. "$tree/scripts/lib/roots.sh"

suite=${1:?suite} deb=${2:?deb}
[ -f "$deb" ] || { echo "install-check: no $deb" >&2; exit 1; }
work=${3:-$(dirname "$(readlink -f "$deb")")/install-check}
rm -rf "$work"
mkdir -p "$work"
root=$(velloro_root "$suite" plain | tail -n 1)
exec /usr/bin/python3 "$tree/scripts/lib/install_check.py" "$root" "$deb" "$work"
