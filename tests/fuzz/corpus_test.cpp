// Replays the checked-in seed corpora (and any crash inputs added to them)
// through the fuzz checks, so every build, sanitized ones included, keeps
// them passing without clang or libFuzzer.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "checks.h"

namespace {

struct Target {
    const char *corpus;
    std::string (*check)(const std::uint8_t *, std::size_t);
};

class FuzzCorpus : public testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EverySeedPasses)
{
    const QDir dir(QStringLiteral(VELLORO_FUZZ_CORPORA "/") + GetParam().corpus);
    const QStringList seeds = dir.entryList(QDir::Files);
    ASSERT_FALSE(seeds.isEmpty()) << "no seeds in " << dir.path().toStdString();
    for (const QString &name : seeds) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray input = file.readAll();
        EXPECT_EQ(GetParam().check(reinterpret_cast<const std::uint8_t *>(input.constData()),
                                   input.size()),
                  "")
            << "seed " << name.toStdString();
    }
}

const Target targets[] = {
    {"reassembler", velloro::fuzz::checkReassembler},
    {"addon_config", velloro::fuzz::checkAddonConfig},
    {"http_response", velloro::fuzz::checkHttpResponse},
};

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(targets),
                         [](const auto &info) { return std::string(info.param.corpus); });

}  // namespace
