#include "checks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <optional>
#include <regex>

#include "anki/addon_config.h"

namespace velloro::fuzz {
namespace {

// Input layout. The first byte picks the mode:
//  - even: the rest is the whole file.
//  - odd: the rest is the text of the "port" value in {"port":<text>}, so
//    that number literals are exercised directly.

// What a JSON number literal must give, worked out on its decimal digits
// alone: a value only when that is certain without floating point.
enum class Expect { Value, Absent, Unknown };

struct Verdict {
    Expect expect = Expect::Unknown;
    qint64 value = 0;
};

Verdict judgeLiteral(const std::string &text)
{
    // JSON's own whitespace only: a vertical tab or form feed is no JSON.
    static const std::regex number(
        R"([ \t\n\r]*(-?)(0|[1-9][0-9]*)(?:\.([0-9]+))?(?:[eE]([+-]?[0-9]+))?[ \t\n\r]*)");
    std::smatch m;
    if (!std::regex_match(text, m, number))
        return {};
    const bool negative = m[1].length() > 0;
    std::string digits = m[2].str() + m[3].str();
    long long exponent = -static_cast<long long>(m[3].length());
    const std::string e = m[4].str();
    if (!e.empty()) {
        if (e.size() > 6)
            return {};  // far outside anything decided here
        exponent += std::stoll(e);
    }
    // Significant digits only: value = digits * 10^exponent.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (digits.empty())
        return {Expect::Value, 0};  // 0, -0, 0.000e5: all exactly zero
    if (digits.size() > 15 || exponent < -300)
        return {};  // beyond what a double keeps exactly: no claim
    if (exponent < 0)
        return {Expect::Absent};  // a fractional part that a double still shows
    if (digits.size() + std::size_t(exponent) > 15)
        return {};  // large integers: exactness depends on the parser
    qint64 v = std::stoll(digits);
    for (long long i = 0; i < exponent; ++i)
        v *= 10;
    return {Expect::Value, negative ? -v : v};
}

// JSON text without its whitespace (inside strings too: only equality
// matters here).
QByteArray squeezed(QByteArray text)
{
    text.removeIf([](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
    return text;
}

// Cross-check for whole files, only where Qt's reader is certain. Qt is
// more lenient than the JSON grammar (control characters in strings,
// unknown escapes, "1."), so a port it finds is claimed only when the file
// is, up to whitespace, exactly what Qt itself would write for it.
Verdict judgeDocument(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return {};
    if (!doc.isObject())
        return {Expect::Absent};
    const QJsonObject object = doc.object();
    const auto it = object.constFind(QStringLiteral("port"));
    if (it == object.constEnd())
        return {Expect::Absent};
    const QJsonValue v = it.value();
    if (!v.isDouble())
        return {Expect::Absent};  // string, bool, null, array, object
    const double d = v.toDouble();
    if (std::isfinite(d) && d != std::floor(d))
        return {Expect::Absent};
    const bool canonical = squeezed(bytes) == squeezed(doc.toJson(QJsonDocument::Compact));
    if (canonical && std::fabs(d) < 9007199254740992.0)
        return {Expect::Value, qint64(d)};
    return {};
}

QString configFile()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = addonConfigPath(dir.path());
        QDir().mkpath(QFileInfo(p).path());
        return p;
    }();
    return path;
}

std::string describe(const std::optional<qint64> &port)
{
    return port ? std::to_string(*port) : std::string("absent");
}

}  // namespace

std::string checkAddonConfig(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return {};
    const bool literal = data[0] & 1;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QByteArray contents = literal ? "{\"port\":" + rest + "}" : rest;

    const QString path = configFile();
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(contents) != contents.size())
            return "cannot write the configuration file";
    }

    const std::optional<qint64> port = readAddonPort(path);
    if (readAddonPort(path) != port)
        return "two reads of one file disagree";

    const Verdict verdict = literal ? judgeLiteral(rest.toStdString()) : judgeDocument(contents);
    if (literal && verdict.expect == Expect::Unknown) {
        // Not a plain number literal: the reader may still accept a number
        // its JSON parser reads, but then Qt's reader must see one too.
        const Verdict doc = judgeDocument(contents);
        if (port && doc.expect == Expect::Absent)
            return "port " + describe(port) + " from a value that is not an integer";
        return {};
    }
    switch (verdict.expect) {
    case Expect::Value:
        if (port != verdict.value)
            return "port is " + describe(port) + ", the file says " + std::to_string(verdict.value);
        break;
    case Expect::Absent:
        if (port)
            return "port is " + describe(port) + " where the file gives no usable port";
        break;
    case Expect::Unknown:
        break;
    }
    return {};
}

}  // namespace velloro::fuzz
