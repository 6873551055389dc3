/*
 * Decides from an executable path and a command line whether a process is Anki. The launcher is
 * settled by file names alone; a Python interpreter also needs its arguments walked, because what
 * it runs is known only once its own options are skipped.
 */
#include "platform/process/anki_rule.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace velloro {

namespace {

bool isLauncher(const QFileInfo &executable)
{
    const QString name = executable.fileName();
    if (name != QLatin1String("launcher.amd64") && name != QLatin1String("launcher.arm64"))
        return false;
    return QFileInfo(executable.dir(), QStringLiteral("anki")).isFile();
}

bool isPython(const QFileInfo &executable)
{
    // Anchored at both ends: "python3.11" matches, "python3-config" does not.
    static const QRegularExpression name(QStringLiteral("^python[0-9.]*$"));
    return name.match(executable.fileName()).hasMatch();
}

// Reads the interpreter's options the way Python does (clustered flags,
// option values attached or in the next argument) up to what it runs.
bool runsAnki(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == QLatin1String("--"))
            return i + 1 < arguments.size()
                   && QFileInfo(arguments[i + 1]).fileName() == QLatin1String("anki");
        // This long option takes its value from the next argument, which would otherwise pass for
        // the script.
        if (argument == QLatin1String("--check-hash-based-pycs")) {
            ++i;
            continue;
        }
        if (argument.startsWith(QLatin1String("--")))
            continue;
        // The first argument that is no option is the script; whatever follows belongs to the
        // script and is not read.
        if (!argument.startsWith(u'-'))
            return QFileInfo(argument).fileName() == QLatin1String("anki");
        if (argument == QLatin1String("-"))
            return false;  // a program on standard input
        for (qsizetype j = 1; j < argument.size(); ++j) {
            const QChar flag = argument[j];
            if (!QStringView(u"mcWX").contains(flag))
                continue;
            QString value = argument.mid(j + 1);
            if (value.isEmpty()) {
                if (++i >= arguments.size())
                    return false;
                value = arguments[i];
            }
            if (flag == u'm')
                return value == QLatin1String("aqt");
            if (flag == u'c')
                return value.contains(QLatin1String("aqt.run("));
            // The rest of the cluster was the value: in "-Wmodule" the m is no flag.
            break;  // -W and -X only take a value
        }
    }
    return false;  // the interactive interpreter
}

}  // namespace

std::optional<QString> ankiIdentity(const ProcessImage &process)
{
    const QFileInfo executable(process.executable);
    if (isLauncher(executable) || (isPython(executable) && runsAnki(process.arguments)))
        return ankiIdentifier;
    return std::nullopt;
}

}  // namespace velloro
