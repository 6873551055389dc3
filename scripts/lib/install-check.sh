#!/usr/bin/env bash
# bash scripts/lib/install-check.sh SUITE DEB [WORKDIR]
#
# The install-remove check of one .deb and its autopkgtest: a clean "plain"
# root of SUITE (scripts/lib/roots.sh, cached; only the Essential packages
# and apt), and in a throwaway overlay of it apt-get install of the .deb,
# apt-get purge, the root's file list compared before and after, then
# Debian's autopkgtest with the tree's debian/tests (the installed
# program's files and options, --check, and a relay through it against
# bluez-sim and the stand-in add-on; scripts/lib/install_check.py). The
# tests come from the work tree's files, as scripts/package.sh takes them.
# Logs stay in WORKDIR (default: a new folder beside the .deb). Prints one
# line per check; exits non-zero when one failed. Needs root, mmdebstrap and
# the network to the package source.
set -euo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=roots.sh
. "$tree/scripts/lib/roots.sh"

suite=${1:?suite} deb=${2:?deb}
[ -f "$deb" ] || { echo "install-check: no $deb" >&2; exit 1; }
work=${3:-$(dirname "$(readlink -f "$deb")")/install-check}
rm -rf "$work"
mkdir -p "$work"
mkdir -p "$work/src"
git -C "$tree" ls-files -z --cached --others --exclude-standard |
    tar -C "$tree" --null -T - --ignore-failed-read -cf - 2> /dev/null | tar -C "$work/src" -xf -
root=$(velloro_root "$suite" plain | tail -n 1)
exec /usr/bin/python3 "$tree/scripts/lib/install_check.py" "$root" "$deb" "$work/src" "$work"
