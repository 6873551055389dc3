#!/usr/bin/env python3
"""The tree's layers and the arrows allowed between them, and the checks
that hold the code and the build to them.

LAYERS is the one table: for each unit (a folder, or a single file where
one file of a folder sits at another place in the graph), the units its
sources may include and the Qt modules they may use. A unit may always
include itself. Commands:

  includes ROOT QT_HEADERS  every #include "..." and Qt include of the
                            production folders follows the table
  links CMAKE ROOT          every link between the tree's targets follows
                            the table (from cmake --graphviz)
  graph CMAKE ROOT          prints the target graph as a mermaid block,
                            then the table above in markdown
  doc CMAKE ROOT            docs/architecture.md holds exactly that
  update CMAKE ROOT         writes it into docs/architecture.md
"""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

CORE, GUI, WIDGETS, DBUS, NETWORK = "QtCore", "QtGui", "QtWidgets", "QtDBus", "QtNetwork"

PLATFORM = ["platform/bluez", "platform/hostname", "platform/process", "platform/tray"]

LAYERS = {
    "wire": {"uses": [], "qt": [CORE]},
    "anki": {"uses": ["wire"], "qt": [CORE]},
    "peripheral": {"uses": ["wire"], "qt": [CORE]},
    "bridge": {"uses": ["anki", "peripheral", "wire"], "qt": [CORE]},
    # The interfaces the shell needs from the platform, implemented below.
    "shell/status_item.h": {"uses": [], "qt": [CORE, GUI]},
    "shell/application_watcher.h": {"uses": [], "qt": [CORE]},
    "shell": {
        "uses": ["bridge", "shell/status_item.h", "shell/application_watcher.h"],
        "qt": [CORE, GUI, WIDGETS],
    },
    # The executable: the one place that knows the platform.
    "app": {"uses": ["shell", "bridge", "anki", *PLATFORM], "qt": [CORE, GUI, WIDGETS, DBUS]},
    "platform/dbus": {"uses": [], "qt": [CORE]},
    "platform/bluez": {"uses": ["peripheral", "platform/dbus"], "qt": [CORE, DBUS]},
    "platform/hostname": {"uses": ["peripheral", "platform/dbus"], "qt": [CORE, DBUS]},
    "platform/process": {"uses": ["shell/application_watcher.h"], "qt": [CORE]},
    "platform/tray": {"uses": ["shell/status_item.h", "platform/dbus"], "qt": [CORE, GUI, WIDGETS, DBUS]},
    # Benchmarks measure the layers they name and nothing else.
    "bench/wire": {"uses": ["wire"], "qt": [CORE]},
    "bench/addon": {"uses": ["anki"], "qt": [CORE]},
}

# The build's targets and the unit each one is made of.
TARGETS = {
    "velloro_wire": "wire",
    "velloro_anki": "anki",
    "velloro_peripheral": "peripheral",
    "velloro_peripheral_fake": "peripheral",
    "velloro_bridge": "bridge",
    "velloro_status_item": "shell/status_item.h",
    "velloro_application_watcher": "shell/application_watcher.h",
    "velloro_shell": "shell",
    "velloro-bridge": "app",
    "velloro_check": "app",
    "velloro_platform_dbus": "platform/dbus",
    "velloro_platform_bluez": "platform/bluez",
    "velloro_platform_hostname": "platform/hostname",
    "velloro_platform_process": "platform/process",
    "velloro_platform_tray": "platform/tray",
}

SOURCE_SUFFIXES = {".h", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def unit_of(path):
    """The most specific unit that holds `path` (relative to the root), or None."""
    best = None
    for unit in LAYERS:
        if (path == unit or path.startswith(unit + "/")) and (best is None or len(unit) > len(best)):
            best = unit
    return best


def qt_modules(qt_headers):
    """Header name -> Qt module, for the class headers (<QDBusConnection>)."""
    modules = {}
    for module in sorted(Path(qt_headers).iterdir()):
        if module.is_dir() and module.name.startswith("Qt"):
            for header in module.iterdir():
                modules.setdefault(header.name, module.name)
    return modules


def include_faults(root, qt_headers):
    root = Path(root)
    modules = qt_modules(qt_headers)
    faults = []
    top = sorted({unit.split("/")[0] for unit in LAYERS})
    for folder in top:
        for source in sorted((root / folder).rglob("*")):
            if source.suffix not in SOURCE_SUFFIXES:
                continue
            name = source.relative_to(root).as_posix()
            unit = unit_of(name)
            allowed = LAYERS[unit]
            text = source.read_text(encoding="utf-8")
            for kind, target in INCLUDE.findall(text):
                where = f"{name}: #include {kind}{target}{'>' if kind == '<' else kind}"
                if kind == '"':
                    used = unit_of(target)
                    if used is None:
                        faults.append(f"{where}: not a header of any layer")
                    elif used != unit and used not in allowed["uses"]:
                        faults.append(f"{where}: {unit} may not use {used}")
                    continue
                module = target.split("/")[0] if target.startswith("Qt") and "/" in target else modules.get(target)
                if module is not None and module not in allowed["qt"]:
                    faults.append(f"{where}: {unit} may not use {module}")
    return faults


def target_graph(cmake, root):
    """(targets {name: kind}, links [(from, to, kind)]) of the production tree."""
    with tempfile.TemporaryDirectory(prefix="velloro-graph-") as scratch:
        Path(scratch, "CMakeGraphVizOptions.cmake").write_text(
            "set(GRAPHVIZ_EXTERNAL_LIBS FALSE)\n"
            "set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\n"
            "set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n")
        dot = Path(scratch, "targets.dot")
        subprocess.run([cmake, "-S", str(root), "-B", scratch, "-DVELLORO_TESTS=OFF", "-DVELLORO_BENCH=OFF",
                        f"--graphviz={dot}"], check=True, stdout=subprocess.DEVNULL)
        text = dot.read_text()
    text = text[text.index("}") + 1:]  # after the legend
    names, targets, links = {}, {}, []
    for node, label, shape in re.findall(r'"(node\d+)" \[ label = "([^"]+)", shape = (\w+) \];', text):
        names[node] = label
        targets[label] = {"egg": "executable", "pentagon": "header only"}.get(shape, "library")
    for a, b, attributes in re.findall(r'"(node\d+)" -> "(node\d+)"( \[[^\]]*\])?', text):
        style = re.search(r"style = (\w+)", attributes)
        kind = {"dotted": "private", "dashed": "interface"}.get(style.group(1) if style else "", "public")
        links.append((names[a], names[b], kind))
    return targets, sorted(links)


def link_faults(targets, links):
    faults = [f"{name}: a target the layer table does not know" for name in targets if name not in TARGETS]
    for a, b, _ in links:
        if a not in TARGETS or b not in TARGETS:
            continue
        user, used = TARGETS[a], TARGETS[b]
        if used != user and used not in LAYERS[user]["uses"]:
            faults.append(f"{a} links {b}: {user} may not use {used}")
    return faults


def mermaid(targets, links):
    def node(name):
        ident = name.replace("-", "_") + ("_exe" if targets[name] == "executable" else "")
        shape = {"executable": '(["{}"])', "header only": '[/"{}"/]'}.get(targets[name], '["{}"]')
        return ident, ident + shape.format(name)

    lines = ["```mermaid", "graph TD"]
    lines += [f"    {node(name)[1]}" for name in sorted(targets)]
    arrows = {"public": "-->", "private": "-.->", "interface": "-->|interface|"}
    lines += [f"    {node(a)[0]} {arrows[kind]} {node(b)[0]}" for a, b, kind in links]
    lines.append("```")
    return "\n".join(lines) + "\n"


def rules_table():
    """LAYERS as the page's markdown table."""
    def names(items, empty):
        return ", ".join(f"`{item}`" for item in items) or empty

    lines = ["| layer | may use | Qt modules |", "|---|---|---|"]
    for unit, rule in LAYERS.items():
        qt = ", ".join(module.removeprefix("Qt") for module in rule["qt"])
        lines.append(f"| `{unit}` | {names(rule['uses'], 'nothing')} | {qt} |")
    return "\n".join(lines) + "\n"


def generated(cmake, root):
    """The page's generated part: the target graph, then the rules."""
    return mermaid(*target_graph(cmake, root)) + "\n" + rules_table()


BEGIN = "<!-- Generated by scripts/architecture-graph.sh from the build and tests/layers/layers.py; do not edit. -->\n"
END = "<!-- End of the generated part. -->\n"


def documented_graph(document):
    text = Path(document).read_text(encoding="utf-8")
    if BEGIN not in text or END not in text:
        return None
    return text[text.index(BEGIN) + len(BEGIN):text.index(END)]


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "includes":
        faults = include_faults(*args)
    elif command == "links":
        faults = link_faults(*target_graph(*args))
    elif command == "graph":
        sys.stdout.write(generated(*args))
        return 0
    elif command == "doc":
        cmake, root = args
        expected = generated(cmake, root)
        documented = documented_graph(Path(root, "docs/architecture.md"))
        faults = [] if documented == expected else [
            "docs/architecture.md: the target graph or the layer table differs from the build's; "
            "run scripts/architecture-graph.sh --update\n" + expected]
    elif command == "update":
        cmake, root = args
        page = Path(root, "docs/architecture.md")
        text = page.read_text(encoding="utf-8")
        if documented_graph(page) is None:
            raise SystemExit(f"{page}: no markers for the generated graph")
        start, end = text.index(BEGIN) + len(BEGIN), text.index(END)
        page.write_text(text[:start] + generated(cmake, root) + text[end:], encoding="utf-8")
        return 0
    else:
        raise SystemExit(f"unknown command {command}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
