"""The tray item as a panel sees it: its properties, its six-entry menu over
com.canonical.dbusmenu, status changes driven through the BlueZ simulator,
quitting from the menu, and a panel that starts after the bridge."""

import unittest

from velloro_testkit import CHECKING, CONNECTED, OFF, READY

from desktop import Desktop, wait_until


class TrayTest(unittest.TestCase):
    powered = True

    def setUp(self):
        self.desktop = self.enterContext(Desktop(powered=self.powered))

    def wait_for_look(self, line, icon_name):
        def matches():
            name, sizes, tooltip = self.desktop.icon()
            return self.desktop.status_line() == line and name == icon_name and tooltip == line and sizes
        wait_until(matches, 10, f"{line!r} with {icon_name}")
        self.assertTrue(all(w > 0 and h > 0 for w, h in self.desktop.icon()[1]))


class MenuAndStatusTest(TrayTest):
    powered = False

    def test_item_menu_and_status_changes(self):
        d = self.desktop
        d.start_watcher()
        d.start_bridge()

        props = d.item_properties()
        self.assertEqual(str(props["Title"]), "Velloro Bridge")
        self.assertEqual(str(props["Id"]), "Velloro Bridge")
        self.assertEqual(str(props["Status"]), "Active")

        entries = d.menu_entries()
        self.assertEqual([(e["type"], e["label"]) for e in entries], [
            ("standard", "Velloro Bridge"),
            ("separator", ""),
            ("standard", OFF),
            ("separator", ""),
            ("standard", "Hilfe im Netz …"),
            ("standard", "Beenden"),
        ])
        self.assertEqual([e["enabled"] for e in entries if e["type"] != "separator"],
                         [False, False, True, True])
        self.assertEqual(entries[5]["shortcut"], [["Control", "Q"]])
        self.assertNotIn(CHECKING, [e["label"] for e in entries])  # launch ends with a redraw
        self.wait_for_look(OFF, "velloro-warning")

        d.sim.set_powered(True)
        self.wait_for_look(READY, "velloro-ready")

        phone = d.sim.connect("4C:57:CA:00:00:01")
        phone.subscribe()
        self.wait_for_look(CONNECTED, "velloro-connected")
        self.assertEqual(d.menu_entries()[0]["label"], "Velloro Bridge")
        self.assertEqual(len(d.menu_entries()), 6)

        phone.disconnect()
        self.wait_for_look(READY, "velloro-ready")


class QuitTest(TrayTest):
    def test_clicking_quit_ends_the_process(self):
        d = self.desktop
        d.start_watcher()
        bridge = d.start_bridge()
        self.wait_for_look(READY, "velloro-ready")
        status_before = d.status_file()

        quit_entry = d.menu_entries()[5]
        self.assertEqual(quit_entry["label"], "Beenden")
        d.click(quit_entry["id"])
        self.assertEqual(bridge.wait(5), 0)
        self.assertEqual(d.status_file(), status_before, "the status file was written at exit")


class LeftClickTest(TrayTest):
    def test_left_click_opens_the_menu(self):
        d = self.desktop
        d.start_watcher()
        bridge = d.start_bridge()
        self.wait_for_look(READY, "velloro-ready")
        before = d.visible_windows(bridge.pid)

        d.activate()
        wait_until(lambda: d.visible_windows(bridge.pid) - before, 5, "the menu to pop up")
        self.assertIsNone(bridge.poll())


class LatePanelTest(TrayTest):
    def test_item_appears_when_the_panel_starts_after_the_bridge(self):
        d = self.desktop
        bridge = d.start_bridge()
        wait_until(lambda: READY in d.status_file(), 10, "advertising")
        self.assertIsNone(bridge.poll())
        no_host = "no tray host on the session bus yet: the icon comes when a panel registers one"
        wait_until(lambda: d.log("velloro.tray"), 5, "the tray's first line")
        self.assertEqual(d.log("velloro.tray"), [no_host])

        d.start_watcher()
        self.wait_for_look(READY, "velloro-ready")
        wait_until(lambda: len(d.log("velloro.tray")) == 2, 5, "the tray's second line")
        self.assertEqual(d.log("velloro.tray"), [no_host, "tray host found: showing the icon"])

    def test_item_appears_when_the_panel_registers_after_its_watcher(self):
        d = self.desktop
        d.start_watcher(host_after=2)
        d.start_bridge()
        self.wait_for_look(READY, "velloro-ready")

    def test_item_comes_back_after_the_panel_restarts(self):
        d = self.desktop
        d.start_watcher().close()
        d.start_watcher()
        d.start_bridge()
        self.wait_for_look(READY, "velloro-ready")

        d.watcher.close()
        d.start_watcher()
        self.wait_for_look(READY, "velloro-ready")
        expected = ["tray host found: showing the icon",
                    "tray host gone: the StatusNotifierWatcher left the session bus",
                    "tray host back on the session bus; Qt registers the icon again"]
        wait_until(lambda: len(d.log("velloro.tray")) >= 3, 5, "the tray's lines")
        self.assertEqual(d.log("velloro.tray"), expected)


class WithoutTrayTest(unittest.TestCase):
    """The relay never needs a display or a tray host: the status file
    follows the status all the same."""

    def check_runs(self, **desktop):
        d = self.enterContext(Desktop(powered=False, **desktop))
        bridge = d.start_bridge()
        d.sim.set_powered(True)
        wait_until(lambda: READY in d.status_file(), 10, "the status file to say ready")
        phone = d.sim.connect("4C:57:CA:00:00:02")
        phone.subscribe()
        wait_until(lambda: CONNECTED in d.status_file(), 10, "the status file to say connected")
        self.assertIsNone(bridge.poll())

    def test_headless_without_display_or_session_bus(self):
        self.check_runs(display=False, session_bus=False)

    def test_display_without_tray_host(self):
        self.check_runs(display=True, session_bus=True)


if __name__ == "__main__":
    unittest.main()
