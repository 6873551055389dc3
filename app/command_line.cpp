// The command line's few options, parsed without an application object.

#include "app/command_line.h"

#include <QCommandLineParser>

namespace velloro {

// Uses parse(), not process(), which would need an application object and would print and exit by
// itself. Anything not understood comes back as refuse, so the caller does all the printing and
// ending.
CommandLine parseCommandLine(const QStringList &arguments)
{
    // The first entry is the program's name, so one entry, or none, means a bare start. This is
    // the only way to get the default action, run.
    if (arguments.size() <= 1)
        return {};
    QCommandLineParser parser;
    // Reads "-check" as the option "check"; by default Qt would take it as the bundled letters c,
    // h, e, c and k.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // The descriptions stay empty because the parser's own help is not used; an option added here
    // also needs its entry in helpText().
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, {});
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, {});
    const QCommandLineOption check(QStringLiteral("check"), {});
    parser.addOptions({help, version, check});

    const auto refuse = [](const QString &why) {
        return CommandLine{CommandLine::Action::refuse,
                           QStringLiteral("velloro-bridge: %1 (velloro-bridge --help nennt die "
                                          "Optionen)")
                               .arg(why)};
    };
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            // The argument as given: "-x", "--x" or "--x=1" for the name "x".
            const QString name = unknown.first();
            QString given = name;
            // Looks up the argument behind the bare name the parser reports. For "--port=9" the
            // name is "port", the part before the equals sign is "--port", and the message quotes
            // "--port=9". Without a match it quotes the name.
            for (const QString &argument : arguments.mid(1)) {
                const QString bare = argument.section(u'=', 0, 0);
                if (bare == u'-' + name || bare == QStringLiteral("--") + name) {
                    given = argument;
                    break;
                }
            }
            return refuse(QStringLiteral("unbekannte Option \u201e%1\u201c").arg(given));
        }
        // Parsing can also fail on a known option: "--check=1" gives a value to one that takes
        // none, and no name is unknown then.
        return refuse(QStringLiteral("ung\u00fcltiger Aufruf \u201e%1\u201c")
                          .arg(arguments.mid(1).join(u' ')));
    }
    // Tested before the options, so "--check foo" is refused and not run as a check.
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unerwartetes Argument \u201e%1\u201c")
                          .arg(parser.positionalArguments().first()));
    // With several options the first match in this order wins: "--check --help" only shows the
    // help.
    if (parser.isSet(help))
        return {CommandLine::Action::help, {}};
    if (parser.isSet(version))
        return {CommandLine::Action::version, {}};
    if (parser.isSet(check))
        return {CommandLine::Action::check, {}};
    // Only "--" was given: not the bare start either.
    return refuse(QStringLiteral("unerwartetes Argument \u201e%1\u201c").arg(arguments.at(1)));
}

QString helpText()
{
    return QStringLiteral(
        "Aufruf: velloro-bridge [--check | --help | --version]\n"
        "\n"
        "Velloro Bridge verbindet die Velloro-App auf dem Telefon \u00fcber Bluetooth LE mit\n"
        "Anki auf diesem Rechner. Ohne Argument l\u00e4uft sie mit einem Symbol im\n"
        "Infobereich, bis Anki endet oder \u201eBeenden\u201c gew\u00e4hlt wird. Was sie tut, schreibt\n"
        "sie auf die Standardfehlerausgabe, die der Desktop ins Journal gibt\n"
        "(journalctl --user -b -g velloro).\n"
        "\n"
        "Optionen:\n"
        "  --check        pr\u00fcft, ohne etwas zu starten oder zu \u00e4ndern, was ein Telefon\n"
        "                 braucht (Systembus, bluetoothd, Adapter, Funksperre,\n"
        "                 LE-Advertising, Add-on, Anki, Statusdatei, Infobereich), eine\n"
        "                 Zeile je Punkt mit dem, was zu tun ist; endet mit 0 nur, wenn\n"
        "                 ein Telefon bedient werden k\u00f6nnte\n"
        "  -h, --help     zeigt diese Hilfe\n"
        "  -v, --version  zeigt die Version\n");
}

QString versionText()
{
    // The macro must expand to a string literal, as it is joined with its neighbours at compile
    // time.
    return QStringLiteral("velloro-bridge " VELLORO_VERSION "\n");
}

}  // namespace velloro
