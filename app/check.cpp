// The check's items, each read through its layer's probe and put into words.

#include "app/check.h"

#include <QFile>
#include <QStringList>

#include "anki/probe.h"
#include "bridge/status_file.h"
#include "platform/bluez/probe.h"
#include "platform/process/process_watcher.h"
#include "platform/tray/probe.h"

namespace velloro {

namespace {

using Verdict = CheckLine::Verdict;

// Found, then what to do, the way every line joins them.
QString todo(const QString &found, const QString &action)
{
    // Plain concatenation, so both parts must arrive with their placeholders already filled, and a
    // percent sign in a path or bus error passes through unchanged.
    return found + QStringLiteral(" \u2013 ") + action;
}

QString quoted(const QString &text)
{
    return QStringLiteral("\u201e%1\u201c").arg(text);
}

// Judges the connection alone. A bus that passes no file descriptors still gets ok, because
// replies can then go out as signals; bluetoothdLine says which way they take.
CheckLine systemBusLine(const bluez::BluetoothdProbe &bluez)
{
    if (!bluez.busConnected)
        return {Verdict::failure, QStringLiteral("Systembus"),
                todo(QStringLiteral("nicht erreichbar (%1)").arg(bluez.busError),
                     QStringLiteral("den D-Bus-Systemdienst starten: sudo systemctl start dbus"))};
    return {Verdict::ok, QStringLiteral("Systembus"),
            bluez.descriptorPassing
                ? QStringLiteral("erreichbar")
                : QStringLiteral("erreichbar, reicht aber keine Dateideskriptoren weiter")};
}

// The tests run from the outermost cause inwards: no bus, nobody owning the name, a refused query,
// then a running daemon. Each return may rely on the earlier causes being ruled out, so their
// order matters.
CheckLine bluetoothdLine(const bluez::BluetoothdProbe &bluez)
{
    const QString item = QStringLiteral("bluetoothd");
    if (!bluez.busConnected)
        return {Verdict::unchecked, item, QStringLiteral("ohne Systembus nicht gepr\u00fcft")};
    if (bluez.owner.isEmpty())
        return {Verdict::failure, item,
                todo(QStringLiteral("l\u00e4uft nicht (niemand hat org.bluez auf dem Systembus)"),
                     QStringLiteral("sudo systemctl start bluetooth (Paket bluez)"))};
    // Has to precede the general refusal test, which would match this error as well. A denial
    // comes from the bus policy, so the restart advised further down would not lift it.
    if (bluez.refusal == QLatin1String("org.freedesktop.DBus.Error.AccessDenied"))
        return {Verdict::failure, item,
                todo(QStringLiteral("verweigert diesem Benutzer die Abfrage (%1)").arg(bluez.refusal),
                     QStringLiteral("die D-Bus-Richtlinie f\u00fcr org.bluez pr\u00fcfen "
                                    "(/etc/dbus-1/system.d/bluetooth.conf)"))};
    if (!bluez.refusal.isEmpty())
        return {Verdict::failure, item,
                todo(QStringLiteral("antwortet nicht (%1)").arg(bluez.refusal),
                     QStringLiteral("sudo systemctl restart bluetooth"))};
    QString found = QStringLiteral("l\u00e4uft als %1").arg(bluez.owner);
    // Without an adapter the line stops at the owner, and adapterLine reports the lack. With one,
    // it adds how replies reach the phones.
    if (!bluez.adapterPath.isEmpty()) {
        // The per-phone socket is the preferred answer. Failing that, `connectable` tells the two
        // reasons apart: when set, the system bus is named as what stands in the way, otherwise
        // the age of bluetoothd.
        if (bluez.socketPerPhone())
            found += QStringLiteral("; Antworten gehen \u00fcber einen eigenen Socket je Telefon");
        else if (bluez.connectable)
            found += QStringLiteral("; Antworten gehen als Signale an bluetoothd (der Systembus "
                                    "reicht keine Sockets weiter)");
        else
            found += QStringLiteral("; Antworten gehen als Signale an bluetoothd (bluetoothd vor "
                                    "5.79: jedes abonnierte Telefon erh\u00e4lt sie)");
    }
    return {Verdict::ok, item, found};
}

// Takes the rfkill state as well, only to choose the advice for an adapter that is switched off;
// the block itself is judged in rfkillLine.
CheckLine adapterLine(const bluez::BluetoothdProbe &bluez, const bluez::RfkillProbe &rfkill)
{
    const QString item = QStringLiteral("Adapter");
    // Both conditions already make bluetoothdLine fail or follow a failed bus, so unchecked here
    // avoids counting one cause twice.
    if (bluez.owner.isEmpty() || !bluez.refusal.isEmpty())
        return {Verdict::unchecked, item, QStringLiteral("ohne bluetoothd nicht gepr\u00fcft")};
    if (bluez.adapterPath.isEmpty())
        return {Verdict::failure, item,
                todo(QStringLiteral("keiner (bluetoothd kennt keinen Bluetooth-Adapter)"),
                     QStringLiteral("einen Adapter anschlie\u00dfen oder einschalten; "
                                    "bluetoothctl list zeigt, was bluetoothd sieht"))};
    // The object path, with the address in brackets when there is one. The messages below share
    // it, so each names the same adapter.
    const QString which = bluez.adapterAddress.isEmpty()
                              ? bluez.adapterPath
                              : QStringLiteral("%1 (%2)").arg(bluez.adapterPath, bluez.adapterAddress);
    if (!bluez.gattManager)
        return {Verdict::failure, item,
                todo(QStringLiteral("%1 bietet keine GATT-Dienste an (kein GattManager1)").arg(which),
                     QStringLiteral("bluetoothd 5.66 oder neuer verwenden"))};
    if (!bluez.powered) {
        // While a radio block is in force, powering on would not succeed, so the advice then
        // points to the Funksperre line, which runCheck puts directly after this one.
        const QString action = rfkill.softBlocked || rfkill.hardBlocked
                                   ? QStringLiteral("erst die Funksperre l\u00f6sen (siehe dort)")
                                   : QStringLiteral("bluetoothctl power on");
        return {Verdict::failure, item, todo(QStringLiteral("%1 ist ausgeschaltet").arg(which), action)};
    }
    return {Verdict::ok, item, QStringLiteral("%1, eingeschaltet").arg(which)};
}

// An unreadable state is tested first, since the block flags mean nothing without a source. It is
// only a warning: adapterLine still catches a block through the adapter being off.
CheckLine rfkillLine(const bluez::RfkillProbe &rfkill)
{
    const QString item = QStringLiteral("Funksperre");
    if (rfkill.source.isEmpty())
        return {Verdict::warning, item,
                QStringLiteral("nicht lesbar (weder /dev/rfkill noch /sys/class/rfkill); eine "
                               "Sperre zeigt sich dann nur als ausgeschalteter Adapter")};
    // Hard before soft, because software cannot lift a hard block. With both set, the advice names
    // the switch and then the command: "... betätigen, dann rfkill unblock bluetooth". With the
    // hard one alone, the placeholder is filled with nothing.
    if (rfkill.hardBlocked)
        return {Verdict::failure, item,
                todo(QStringLiteral("Bluetooth ist hart gesperrt (Schalter oder Taste am Ger\u00e4t)"),
                     QStringLiteral("den Funkschalter oder die Flugmodus-Taste bet\u00e4tigen%1")
                         .arg(rfkill.softBlocked ? QStringLiteral(", dann rfkill unblock bluetooth")
                                                 : QString()))};
    if (rfkill.softBlocked)
        return {Verdict::failure, item,
                todo(QStringLiteral("Bluetooth ist gesperrt (rfkill, etwa vom Flugmodus)"),
                     QStringLiteral("rfkill unblock bluetooth"))};
    if (rfkill.devices == 0)
        return {Verdict::ok, item,
                QStringLiteral("kein Bluetooth-Ger\u00e4t mit Sperrschalter (%1)").arg(rfkill.source)};
    // The number needs its own arg() call, as the form with several arguments takes strings only;
    // that second call then fills %2 and %3. One device gives "1 Bluetooth-Gerät", two give "2
    // Bluetooth-Geräte".
    return {Verdict::ok, item,
            QStringLiteral("keine (%1 Bluetooth-Ger\u00e4t%2, %3)")
                .arg(rfkill.devices)
                .arg(rfkill.devices == 1 ? QString() : QStringLiteral("e"), rfkill.source)};
}

// Unchecked whenever no adapter is known or bluetoothd refused the query; an earlier line has then
// already reported the failure behind it.
CheckLine advertisingLine(const bluez::BluetoothdProbe &bluez)
{
    const QString item = QStringLiteral("LE-Advertising");
    if (bluez.adapterPath.isEmpty() || !bluez.refusal.isEmpty())
        return {Verdict::unchecked, item, QStringLiteral("ohne Adapter nicht gepr\u00fcft")};
    if (!bluez.advertisingManager)
        return {Verdict::failure, item,
                todo(QStringLiteral("der Adapter kann nicht werben (kein LEAdvertisingManager1)"),
                     QStringLiteral("einen Adapter mit Bluetooth Low Energy verwenden; "
                                    "btmgmt info zeigt, ob der Controller LE kann"))};
    // Either count may be absent, and an absent one is shown as a question mark: one active and an
    // unknown number free reads "1 aktiv, ? frei".
    const QString counts = QStringLiteral("%1 aktiv, %2 frei")
                               .arg(bluez.activeInstances ? QString::number(*bluez.activeInstances)
                                                          : QStringLiteral("?"),
                                    bluez.freeInstances ? QString::number(*bluez.freeInstances)
                                                        : QStringLiteral("?"));
    // Only a known count of zero or less fails. An unknown one passes, as it does not prove that
    // the adapter is full.
    if (bluez.freeInstances && *bluez.freeInstances <= 0)
        return {Verdict::failure, item,
                todo(QStringLiteral("alle Instanzen belegt (%1)").arg(counts),
                     QStringLiteral("andere werbende Bluetooth-Programme beenden (eine laufende "
                                    "velloro-bridge belegt selbst eine)"))};
    return {Verdict::ok, item, QStringLiteral("Instanzen: %1").arg(counts)};
}

// Nothing here is worse than a warning, because the bridge falls back to port 8766 and may still
// reach the add-on there. Whether that works is for portLine to say.
CheckLine configLine(const AddonProbe &addon)
{
    const QString item = QStringLiteral("Add-on-Konfiguration");
    const QString install = QStringLiteral(
        "in Anki das Add-on velloro_connect installieren und aktivieren (Extras \u203a Erweiterungen)");
    switch (addon.config) {
    case AddonProbe::Config::missing:
        return {Verdict::warning, item,
                todo(QStringLiteral("%1 fehlt; die Bridge nimmt Port 8766").arg(addon.configPath),
                     install)};
    case AddonProbe::Config::notAFile:
        return {Verdict::warning, item,
                todo(QStringLiteral("%1 ist keine gew\u00f6hnliche Datei; nicht gelesen")
                         .arg(addon.configPath),
                     QStringLiteral("das Add-on velloro_connect neu installieren"))};
    case AddonProbe::Config::noPort:
        return {Verdict::warning, item,
                todo(QStringLiteral("%1 nennt keinen g\u00fcltigen %2; die Bridge nimmt Port 8766")
                         .arg(addon.configPath, quoted(QStringLiteral("port"))),
                     QStringLiteral("in der Konfiguration des Add-ons einen Port eintragen"))};
    // Says only that a number was read, not that it is in range. For a port of 70000 this line
    // would be ok while portLine fails.
    case AddonProbe::Config::port:
        break;
    }
    return {Verdict::ok, item, QStringLiteral("%1, Port %2").arg(addon.configPath).arg(addon.port)};
}

// Judges the connection attempt whatever configLine found, so a missing file together with a
// listener on 8766 gives a warning there and ok here.
CheckLine portLine(const AddonProbe &addon)
{
    const QString item = QStringLiteral("Add-on-Port");
    const QString where = QStringLiteral("127.0.0.1:%1").arg(addon.port);
    switch (addon.listener) {
    case AddonProbe::Listener::ours:
        return {Verdict::ok, item, QStringLiteral("%1 nimmt Verbindungen an").arg(where)};
    case AddonProbe::Listener::invalidPort:
        return {Verdict::failure, item,
                todo(QStringLiteral("%1 ist kein g\u00fcltiger TCP-Port").arg(addon.port),
                     QStringLiteral("in der Konfiguration des Add-ons einen Port von 1 bis 65535 "
                                    "eintragen"))};
    case AddonProbe::Listener::anotherUsers:
        return {Verdict::failure, item,
                todo(QStringLiteral("auf %1 h\u00f6rt das Programm eines anderen Benutzers; die "
                                    "Bridge schickt ihm nichts")
                         .arg(where),
                     QStringLiteral("Anki als dieser Benutzer starten, oder dem Add-on einen "
                                    "anderen Port geben"))};
    // Leaves the switch for the return below it, which keeps a return on every path. This case
    // also covers a listener that did not accept within the time limit.
    case AddonProbe::Listener::none:
        break;
    }
    return {Verdict::failure, item,
            todo(QStringLiteral("auf %1 h\u00f6rt niemand").arg(where),
                 QStringLiteral("Anki starten und das Add-on velloro_connect aktivieren"))};
}

// A missing process is only a warning; whether the add-on can be reached is decided by portLine,
// which fails by itself when nothing listens.
CheckLine ankiLine(uid_t user)
{
    // Uses the rule ProcessWatcher itself provides, so the check and the watcher share one notion
    // of what counts as Anki, limited here to processes of the given user.
    const QList<int> pids = runningProcesses(ProcessWatcher::ankiRule(), user);
    if (pids.isEmpty())
        return {Verdict::warning, QStringLiteral("Anki"),
                todo(QStringLiteral("kein Anki-Prozess dieses Benutzers gefunden"),
                     QStringLiteral("Anki starten; die Bridge endet, sobald Anki endet"))};
    // Several matches are all listed: 812 and 940 give "läuft (Prozess 812, 940)".
    QStringList numbers;
    for (const int pid : pids)
        numbers << QString::number(pid);
    return {Verdict::ok, QStringLiteral("Anki"),
            QStringLiteral("l\u00e4uft (Prozess %1)").arg(numbers.join(QStringLiteral(", ")))};
}

// Reports the last written state and does not judge it: the verdict is ok whatever the file says,
// and a warning only if it cannot be opened.
CheckLine statusFileLine(const QString &dataHome)
{
    const QString item = QStringLiteral("Statusdatei");
    const QString path = statusFilePath(dataHome);
    QFile file(path);
    // Absence is normal before a bridge has written its first state, so it must be told apart from
    // a file that fails to open.
    if (!file.exists())
        return {Verdict::ok, item,
                QStringLiteral("%1: noch keine (eine laufende Bridge schreibt sie beim ersten "
                               "Zustandswechsel)")
                    .arg(path)};
    if (!file.open(QIODevice::ReadOnly))
        return {Verdict::warning, item,
                todo(QStringLiteral("%1 ist nicht lesbar").arg(path),
                     QStringLiteral("die Rechte des Ordners pr\u00fcfen"))};
    // Three short lines; more is not the bridge's.
    const QStringList lines = QString::fromUtf8(file.read(4096)).split(u'\n');
    // value() gives an empty string past the end of the list, where at() or an index would assert
    // or read out of bounds. A short or empty file therefore yields blanks.
    const QString state = lines.value(1);
    // The second line is the one quoted, followed by the third and then the first: lines A, B, C
    // come out as „B“ (C, A).
    const QString rest = QStringList{lines.value(2), lines.value(0)}.join(QStringLiteral(", "));
    return {Verdict::ok, item, QStringLiteral("%1: %2 (%3)").arg(path, quoted(state), rest)};
}

// Everything amiss here is a warning at most, because the relay and the status file work without
// an icon. The tests go from the session bus to the watcher to its host, each needing the one
// before.
CheckLine trayLine(const TrayHostProbe &tray)
{
    const QString item = QStringLiteral("Infobereich");
    if (!tray.sessionBus)
        return {Verdict::warning, item,
                QStringLiteral("kein Sitzungsbus: ohne Desktop-Sitzung l\u00e4uft die Bridge ohne "
                               "Symbol, Relay und Statusdatei arbeiten trotzdem")};
    const QString extension =
        QStringLiteral("unter GNOME die Erweiterung AppIndicator (gnome-shell-extension-appindicator) "
                       "einschalten");
    if (tray.watcherOwner.isEmpty())
        return {Verdict::warning, item,
                todo(QStringLiteral("kein StatusNotifierWatcher auf dem Sitzungsbus: die Bridge zeigt "
                                    "kein Symbol"),
                     extension)};
    // A watcher alone draws nothing; a host, the desktop's panel, has to register with it before
    // icons appear.
    if (!tray.hostRegistered)
        return {Verdict::warning, item,
                todo(QStringLiteral("StatusNotifierWatcher %1 ohne angemeldete Leiste: noch kein "
                                    "Symbol")
                         .arg(tray.watcherOwner),
                     QStringLiteral("die Leiste des Desktops starten"))};
    return {Verdict::ok, item,
            QStringLiteral("StatusNotifierWatcher %1 mit angemeldeter Leiste").arg(tray.watcherOwner)};
}

// Labels may be at most seven characters long, the column width formatCheck pads to; "Warnung"
// fills it exactly.
QString label(Verdict verdict)
{
    switch (verdict) {
    case Verdict::ok:
        return QStringLiteral("ok");
    case Verdict::warning:
        return QStringLiteral("Warnung");
    case Verdict::failure:
        return QStringLiteral("Fehler");
    case Verdict::unchecked:
        return QStringLiteral("\u2013");
    }
    // Reaching this point is undefined behaviour, so a new verdict needs its own case above.
    Q_UNREACHABLE();
}

}  // namespace

// Probes bluetoothd, rfkill and the add-on once each and hands the results to the lines, so that
// lines about the same subject describe the same moment and cannot contradict each other.
QList<CheckLine> runCheck(const CheckSources &sources)
{
    const bluez::BluetoothdProbe bluez = bluez::probeBluetoothd(sources.systemBus);
    const bluez::RfkillProbe rfkill =
        bluez::probeRfkill(sources.rfkillDevice, sources.rfkillSysfs);
    const AddonProbe addon = probeAddon(sources.dataHome);
    // The order is the order of printing, and it puts each item after those it depends on, so an
    // unchecked line follows the failure that explains it. Braces evaluate from left to right, so
    // the Anki, status file and tray lookups run last.
    return {
        systemBusLine(bluez),
        bluetoothdLine(bluez),
        adapterLine(bluez, rfkill),
        rfkillLine(rfkill),
        advertisingLine(bluez),
        configLine(addon),
        portLine(addon),
        ankiLine(sources.user),
        statusFileLine(sources.dataHome),
        trayLine(probeTrayHost(sources.sessionBus)),
    };
}

QString formatCheck(const QList<CheckLine> &lines)
{
    QString out;
    int failures = 0;
    int warnings = 0;
    for (const CheckLine &line : lines) {
        // A negative width pads on the right, so "ok" takes up seven columns like "Warnung". Item
        // and text go into one arg() call: in separate calls, a "%3" inside the item would be
        // replaced by the text.
        out += QStringLiteral("%1 %2: %3\n").arg(label(line.verdict), -7).arg(line.item, line.text);
        // Adds a bool as 0 or 1. Unchecked lines are not counted; in a list from runCheck there is
        // a failure beside them that is.
        failures += line.verdict == Verdict::failure;
        warnings += line.verdict == Verdict::warning;
    }
    // One failure decides the result, and warnings are then left out of it. The noun follows the
    // number: "1 Warnung", "2 Warnungen".
    if (failures > 0)
        out += QStringLiteral("Ergebnis: ein Telefon kann nicht bedient werden (%1 Fehler)\n")
                   .arg(failures);
    else if (warnings > 0)
        out += QStringLiteral("Ergebnis: ein Telefon kann bedient werden (%1 Warnung%2)\n")
                   .arg(warnings)
                   .arg(warnings == 1 ? QString() : QStringLiteral("en"));
    else
        out += QStringLiteral("Ergebnis: ein Telefon kann bedient werden\n");
    return out;
}

// Must agree with the result line of formatCheck: both turn on failures alone, so warnings and
// unchecked items still give 0, as does an empty list.
int checkStatus(const QList<CheckLine> &lines)
{
    for (const CheckLine &line : lines) {
        if (line.verdict == Verdict::failure)
            return 1;
    }
    return 0;
}

}  // namespace velloro
