#!/usr/bin/python3
"""Installs a velloro-bridge .deb into a throwaway overlay of a clean root,
purges it and compares the root's files before the install and after the
purge; then runs the package's autopkgtest (debian/tests/: the installed
program's files, options, --check and a relay through it against the BlueZ
simulator) there with Debian's own autopkgtest, which installs the .deb
and the tests' dependencies anew.

Usage: install_check.py ROOT DEB SOURCE WORKDIR

ROOT is a clean root from scripts/lib/roots.sh (never written to: the run
happens in an overlay that velloro_root_run throws away). SOURCE is the
package's source tree (debian/tests/ in it). WORKDIR is an empty folder of
the caller's; it is bound into the root at /check and keeps the logs.
Prints one line per check ("ok NAME" or "FAIL NAME: why") and exits
non-zero when any failed.
"""

import shutil
import subprocess
import sys
from pathlib import Path

TREE = Path(__file__).resolve().parents[2]
INSIDE = "/check"

# Runs inside the root as root. The file lists leave out what apt and dpkg
# keep about themselves (package lists, caches, logs, their own state) and
# ldconfig's caches, which every library install rewrites; every other path
# must be as it was. The root was made without recommended packages, so a
# recommendation of its own (libc6 recommends libidn2-0) must not keep a
# library that came in for the bridge. The autopkgtest comes last: what it
# installs is no part of the comparison.
INSIDE_SCRIPT = r"""
set -u
out=/check/out
export DEBIAN_FRONTEND=noninteractive
listing() {
    find / -xdev \( -path /var/lib/apt -o -path /var/cache/apt -o -path /var/log \
        -o -path /var/lib/dpkg -o -path /var/cache/debconf -o -path /var/cache/ldconfig \
        -o -path /check \) -prune -o ! -path /etc/ld.so.cache -print | LC_ALL=C sort
}
step() { echo "$1" > "$out/step"; }
step update
apt-get -q update > "$out/apt-update.log" 2>&1 || { echo "apt-get update failed" > "$out/error"; exit 1; }
listing > "$out/before.txt"
step install
apt-get -q -y install "/check/$(basename "$DEB")" > "$out/apt-install.log" 2>&1 ||
    { echo "apt-get install failed" > "$out/error"; exit 1; }
dpkg-query -W -f='${Version}\n' velloro-bridge > "$out/version"
dpkg -L velloro-bridge > "$out/package-files.txt"
comm -13 "$out/before.txt" <(listing) > "$out/installed.txt"
step purge
apt-get -q -y -o APT::AutoRemove::RecommendsImportant=false \
    -o APT::AutoRemove::SuggestsImportant=false purge --autoremove velloro-bridge > "$out/apt-purge.log" 2>&1 ||
    { echo "apt-get purge failed" > "$out/error"; exit 1; }
listing > "$out/after.txt"
step autopkgtest
apt-get -q -y install autopkgtest > "$out/apt-autopkgtest.log" 2>&1 ||
    { echo "autopkgtest not installed" > "$out/autopkgtest-error"; exit 0; }
autopkgtest --output-dir "$out/autopkgtest" "/check/$(basename "$DEB")" /check/src -- null \
    > "$out/autopkgtest.log" 2>&1
echo "$?" > "$out/autopkgtest-status"
step done
"""


class Checks:
    def __init__(self):
        self.failed = 0

    def result(self, name, ok, why=""):
        print(f"ok {name}" if ok else f"FAIL {name}: {why}", flush=True)
        self.failed += not ok
        return ok


def text(path, default=""):
    return path.read_text(errors="replace").strip() if path.exists() else default


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    root, deb, source, work = (Path(argument) for argument in sys.argv[1:])
    out = work / "out"
    out.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(deb, work / deb.name)
    (work / "inside.sh").write_text(INSIDE_SCRIPT)
    checks = Checks()
    with open(out / "host.log", "w") as log:
        inside = subprocess.run(
            ["bash", str(TREE / "scripts" / "lib" / "roots.sh"), "run", str(root),
             "--bind", f"{work}:{INSIDE}", "--bind", f"{source}:{INSIDE}/src", "--",
             "env", f"DEB={deb.name}", "bash", f"{INSIDE}/inside.sh"],
            stdout=log, stderr=log, timeout=1800)
    error = text(out / "error", f"stopped at {text(out / 'step', 'the start')} (see out/host.log)")

    files = text(out / "package-files.txt").split()
    if checks.result("installed", (out / "package-files.txt").exists(), error):
        checks.result("program installed", "/usr/bin/velloro-bridge" in files,
                      "dpkg -L does not list /usr/bin/velloro-bridge")
    if checks.result("purged", (out / "after.txt").exists(), error):
        before = set((out / "before.txt").read_text().splitlines())
        after = set((out / "after.txt").read_text().splitlines())
        left, gone = sorted(after - before), sorted(before - after)
        checks.result("nothing left behind", not left and not gone,
                      f"{len(left)} paths left ({', '.join(left[:5])}), "
                      f"{len(gone)} paths gone ({', '.join(gone[:5])})")

    # autopkgtest's own verdict, and the test's lines as it printed them.
    status = text(out / "autopkgtest-status")
    stdout = out / "autopkgtest" / "installed-stdout"
    for line in text(stdout).splitlines():
        if line.startswith(("ok ", "FAIL ")):
            print(f"  autopkgtest: {line}", flush=True)
    checks.result("autopkgtest", status == "0",
                  text(out / "autopkgtest-error") or f"autopkgtest exited {status or 'not at all'} "
                  f"(see out/autopkgtest.log and out/autopkgtest/)")
    installed = text(out / "installed.txt").splitlines()
    print(f"installed velloro-bridge {text(out / 'version', '?')}: {len(installed)} new paths "
          "with what it pulled in", flush=True)
    sys.exit(1 if checks.failed else 0)


if __name__ == "__main__":
    main()
