"""The layer checks find every arrow that points the wrong way, in includes
and in links, and nothing else."""

import tempfile
import unittest
from pathlib import Path

import layers


def write(root, files):
    for name, text in files.items():
        path = Path(root, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class IncludeRules(unittest.TestCase):
    def setUp(self):
        self.root = self.enterContext(tempfile.TemporaryDirectory())
        self.qt = Path(self.root, "qt")
        write(self.qt, {"QtCore/QString": "", "QtDBus/QDBusConnection": "", "QtWidgets/QMenu": ""})

    def faults(self, files):
        write(self.root, files)
        return layers.include_faults(self.root, self.qt)

    def test_arrows_that_point_down_pass(self):
        self.assertEqual(self.faults({
            "wire/wire.h": "#include <QString>\n#include <cstdint>\n",
            "bridge/bridge.cpp": '#include "bridge/bridge.h"\n#include "anki/addon_client.h"\n'
                                 '#include "wire/wire.h"\n',
            "platform/process/watcher.h": '#include "shell/application_watcher.h"\n',
            "platform/tray/item.cpp": '#  include "shell/status_item.h"\n#include <QtWidgets/QMenu>\n',
            "app/main.cpp": '#include "platform/bluez/manager.h"\n#include <QDBusConnection>\n',
        }), [])

    def test_each_reach_up_or_sideways_is_named(self):
        cases = [
            ("bridge/bridge.cpp", '#include "platform/bluez/dbus_names.h"\n',
             'bridge/bridge.cpp: #include "platform/bluez/dbus_names.h": bridge may not use platform/bluez'),
            ("wire/wire.h", '#include "bridge/bridge.h"\n',
             'wire/wire.h: #include "bridge/bridge.h": wire may not use bridge'),
            ("bridge/bridge.h", "#include <QDBusConnection>\n",
             "bridge/bridge.h: #include <QDBusConnection>: bridge may not use QtDBus"),
            ("bridge/bridge.h", "#include <QtWidgets/QMenu>\n",
             "bridge/bridge.h: #include <QtWidgets/QMenu>: bridge may not use QtWidgets"),
            # The shell's library is not the executable: it knows no platform.
            ("shell/app_delegate.h", '#include "platform/tray/tray_status_item.h"\n',
             'shell/app_delegate.h: #include "platform/tray/tray_status_item.h": shell may not use platform/tray'),
            # A platform layer implements its own interface, not another's.
            ("platform/process/watcher.h", '#include "shell/status_item.h"\n',
             'platform/process/watcher.h: #include "shell/status_item.h": '
             'platform/process may not use shell/status_item.h'),
            ("anki/client.cpp", '#include "nowhere/x.h"\n',
             'anki/client.cpp: #include "nowhere/x.h": not a header of any layer'),
        ]
        for source, text, fault in cases:
            with self.subTest(source=source, text=text):
                with tempfile.TemporaryDirectory() as root:
                    write(root, {source: text})
                    self.assertEqual(layers.include_faults(root, self.qt), [fault])


class LinkRules(unittest.TestCase):
    TARGETS = {name: "library" for name in layers.TARGETS}

    def test_the_shell_library_linking_a_platform_layer_is_a_fault(self):
        links = [("velloro-bridge", "velloro_platform_bluez", "private"),
                 ("velloro_shell", "velloro_bridge", "public"),
                 ("velloro_shell", "velloro_platform_bluez", "public"),
                 ("velloro_platform_tray", "velloro_status_item", "public")]
        self.assertEqual(layers.link_faults(self.TARGETS, links),
                         ["velloro_shell links velloro_platform_bluez: shell may not use platform/bluez"])

    def test_a_target_outside_the_table_is_a_fault(self):
        targets = dict(self.TARGETS, velloro_platform="library")
        self.assertEqual(layers.link_faults(targets, []),
                         ["velloro_platform: a target the layer table does not know"])


if __name__ == "__main__":
    unittest.main()
