/*
 * Checks how ankiIdentity() tells Anki from other programs by the path of a process's executable
 * and its argument list. No process is started: a row of the table gives both values,
 * executablePath() makes the path, and the one test body compares the answer with the identifier
 * or with no value. Rows that depend on an install folder use a temporary tree of empty files,
 * which SetUpTestSuite() builds once before the first row and the rows only read.
 */
#include "platform/process/anki_rule.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/qt_printers.h"

namespace velloro {
namespace {

// Where a process's executable lives: an install folder with Anki's start
// script beside the launchers, a folder without it, or a plain path that
// need not exist.
enum class Folder { anki, noStartScript, none };

// One process as the rule sees it, and the verdict expected. The label becomes part of the test's
// name, so it must be unique and made of letters, digits and underscores.
struct RuleCase {
    const char *label;
    Folder folder;
    const char *executable;  // file name in the folder, or the whole path for Folder::none
    // The complete argument list, beginning with the name the program was started by, so options
    // start at the second entry.
    QStringList arguments;
    bool anki;
    friend void PrintTo(const RuleCase &c, std::ostream *out) { *out << c.label; }
};

class AnkiRule : public ::testing::TestWithParam<RuleCase> {
protected:
    static void SetUpTestSuite()
    {
        // The object owns the folder on disk: deleting it in TearDownTestSuite() removes the whole
        // tree.
        root = new QTemporaryDir;
        // Both folders get the same five names, so launcherAmd64 and launcherWithoutStartScript
        // differ only in what stands beside the launcher. A look-alike must exist as a file too,
        // or its row could pass merely because the file is absent.
        for (const char *folder : {"anki", "other"}) {
            QDir(root->path()).mkdir(QString::fromLatin1(folder));
            for (const char *name : {"launcher.amd64", "launcher.arm64", "Launcher.amd64",
                                     "launcher.amd64.old", "launcher.amd"})
                touch(QStringLiteral("%1/%2/%3").arg(root->path(), folder, name));
        }
        touch(root->path() + QStringLiteral("/anki/anki"));
        // Makes the name "anki" exist here as well. A rule that asked only whether the path exists
        // would take other/launcher.amd64 for Anki's launcher.
        QDir(root->path() + QStringLiteral("/other"))
            .mkdir(QStringLiteral("anki"));  // a folder, not the script
    }
    static void TearDownTestSuite() { delete root; }

    static void touch(const QString &path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    }

    // For Folder::none the text is used as it stands, so the empty executable of the nothingRead
    // row stays empty.
    static QString executablePath(const RuleCase &c)
    {
        switch (c.folder) {
        case Folder::anki:
            return root->path() + QStringLiteral("/anki/") + QString::fromLatin1(c.executable);
        case Folder::noStartScript:
            return root->path() + QStringLiteral("/other/") + QString::fromLatin1(c.executable);
        case Folder::none:
            break;
        }
        return QString::fromLatin1(c.executable);
    }

    static QTemporaryDir *root;
};

QTemporaryDir *AnkiRule::root = nullptr;

TEST_P(AnkiRule, TellsAnkiFromEverythingElse)
{
    // However Anki was started, as launcher, module, code or script, the identifier is the same,
    // so callers need not tell these apart.
    const RuleCase &c = GetParam();
    const std::optional<QString> identity = ankiIdentity({executablePath(c), c.arguments});
    if (c.anki)
        EXPECT_EQ(identity, std::optional<QString>(QStringLiteral("net.ankiweb.launcher")));
    else
        EXPECT_EQ(identity, std::nullopt);
}

// The name Python was called by, not its executable: rows pair it with uvPython, because python in
// a virtual environment is usually a link and a process's executable is the file at the link's
// end.
const QString venvPython = QStringLiteral("/home/u/.local/share/AnkiProgramFiles/.venv/bin/python");
const char *uvPython = "/home/u/.local/share/AnkiProgramFiles/python/cpython-3.13.5/bin/python3.13";

// The Python rows follow Python's own reading of its command line: options run up to the first -m,
// -c, script or "-", and the rest belongs to the program. In "-W ignore -X utf8 -m aqt" two
// options take their values before -m names the module. In "-W aqt" the word is only a value, and
// in "tool.py -m aqt" it is the script's argument. "-Im" is -I and -m together. The executable has
// to fit as well: bash with "-m aqt", dash with an anki script and sleep with a launcher's path as
// its first argument are all refused.
INSTANTIATE_TEST_SUITE_P(
    Processes, AnkiRule,
    ::testing::Values(
        // Anki's launcher, before it execs Python.
        RuleCase{"launcherAmd64",
                 Folder::anki,
                 "launcher.amd64",
                 {"/usr/local/share/anki/launcher.amd64"},
                 true},
        RuleCase{"launcherArm64", Folder::anki, "launcher.arm64", {"launcher.arm64"}, true},
        RuleCase{"launcherCaseVariant", Folder::anki, "Launcher.amd64", {"Launcher.amd64"}, false},
        RuleCase{"launcherNamePrefixOnly", Folder::anki, "launcher.amd", {"launcher.amd"}, false},
        RuleCase{"launcherNameLonger",
                 Folder::anki,
                 "launcher.amd64.old",
                 {"launcher.amd64.old"},
                 false},
        RuleCase{"launcherWithoutStartScript",
                 Folder::noStartScript,
                 "launcher.amd64",
                 {"launcher.amd64"},
                 false},
        RuleCase{"launcherNameAsArgumentOnly",
                 Folder::none,
                 "/usr/bin/sleep",
                 {"/usr/local/share/anki/launcher.amd64", "30"},
                 false},
        // Anki's Python program from AnkiProgramFiles, as the launcher runs it.
        RuleCase{"moduleAqt", Folder::none, uvPython, {venvPython, "-m", "aqt"}, true},
        RuleCase{"moduleAqtAttached", Folder::none, uvPython, {venvPython, "-maqt"}, true},
        RuleCase{"moduleAqtAfterFlags",
                 Folder::none,
                 uvPython,
                 {venvPython, "-I", "-P", "-m", "aqt", "-b", "/x"},
                 true},
        RuleCase{
            "moduleAqtInFlagCluster", Folder::none, uvPython, {venvPython, "-Im", "aqt"}, true},
        RuleCase{"moduleAqtAfterOptionValues",
                 Folder::none,
                 uvPython,
                 {venvPython, "-W", "ignore", "-X", "utf8", "-m", "aqt"},
                 true},
        RuleCase{"codeRunningAqt",
                 Folder::none,
                 uvPython,
                 {venvPython, "-c", "import aqt, sys; sys.argv[0] = 'Anki'; aqt.run()"},
                 true},
        RuleCase{"scriptAnki",
                 Folder::none,
                 uvPython,
                 {venvPython, "/home/u/.local/share/AnkiProgramFiles/.venv/bin/anki"},
                 true},
        // A distribution's package.
        RuleCase{"distributionScript",
                 Folder::none,
                 "/usr/bin/python3.11",
                 {"/usr/bin/python3", "/usr/bin/anki"},
                 true},
        RuleCase{"distributionScriptAfterDashDash",
                 Folder::none,
                 "/usr/bin/python3.11",
                 {"python3", "--", "/usr/bin/anki"},
                 true},
        RuleCase{"distributionModule",
                 Folder::none,
                 "/usr/bin/python3.11",
                 {"python3", "-m", "aqt"},
                 true},
        // Look-alikes.
        RuleCase{"moduleCaseVariant", Folder::none, uvPython, {venvPython, "-m", "Aqt"}, false},
        RuleCase{"modulePrefix", Folder::none, uvPython, {venvPython, "-m", "aqtx"}, false},
        RuleCase{"submodule", Folder::none, uvPython, {venvPython, "-m", "aqt.profiles"}, false},
        RuleCase{"pipInstallingAqt",
                 Folder::none,
                 uvPython,
                 {venvPython, "-m", "pip", "install", "aqt"},
                 false},
        RuleCase{"aqtAsWarningFilter", Folder::none, uvPython, {venvPython, "-W", "aqt"}, false},
        RuleCase{"otherCode",
                 Folder::none,
                 uvPython,
                 {venvPython, "-c", "import aqt; print(aqt.__file__)"},
                 false},
        RuleCase{"otherScriptWithAqtArguments",
                 Folder::none,
                 "/usr/bin/python3.11",
                 {"python3", "tool.py", "-m", "aqt"},
                 false},
        RuleCase{"scriptCaseVariant",
                 Folder::none,
                 "/usr/bin/python3.11",
                 {"python3", "/home/u/bin/Anki"},
                 false},
        RuleCase{"scriptPrefix",
                 Folder::none,
                 "/usr/bin/python3.11",
                 {"python3", "/usr/bin/anki-sync-server"},
                 false},
        RuleCase{"programOnStandardInput",
                 Folder::none,
                 "/usr/bin/python3.11",
                 {"python3", "-", "anki"},
                 false},
        RuleCase{"interactive", Folder::none, uvPython, {venvPython}, false},
        RuleCase{"notPython", Folder::none, "/usr/bin/bash", {"bash", "-m", "aqt"}, false},
        RuleCase{"pythonLookAlike",
                 Folder::none,
                 "/usr/bin/python3-config",
                 {"python3-config", "-m", "aqt"},
                 false},
        RuleCase{"shellRunningAnki",
                 Folder::none,
                 "/usr/bin/dash",
                 {"sh", "/usr/local/bin/anki"},
                 false},
        RuleCase{"nothingRead", Folder::none, "", {}, false}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velloro
