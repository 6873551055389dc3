#include "anki/addon_config.h"

#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <vector>

#include "anki/json_integer.h"

namespace velloro {

namespace {

// Watches the parse for the top-level member "port" and keeps its value when
// it is an exact signed 64-bit integer. Float literals are judged from their
// text, not from the double the parser makes of them, so values near 2^63
// and fractions finer than a double are neither rounded nor wrapped.
// A repeated "port" member: the last one decides.
class PortFinder : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<qint64> port;

    bool null() override { return scalar(std::nullopt); }
    bool boolean(bool) override { return scalar(std::nullopt); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override
    {
        return scalar(value <= std::uint64_t(INT64_MAX) ? std::optional<qint64>(qint64(value))
                                                        : std::nullopt);
    }
    bool number_float(number_float_t, const string_t &text) override
    {
        return scalar(exactInt64(text));
    }
    bool string(string_t &) override { return scalar(std::nullopt); }
    bool binary(binary_t &) override { return scalar(std::nullopt); }

    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    bool key(string_t &name) override
    {
        m_atPort = m_depth == 1 && name == "port";
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        port.reset();
        return false;
    }

private:
    // The value just parsed; only a value directly under the top object counts.
    bool scalar(std::optional<qint64> value)
    {
        if (m_depth == 0)
            return false;  // a top level that is not an object
        if (std::exchange(m_atPort, false))
            port = value;
        return true;
    }

    bool open(bool isObject)
    {
        if (m_depth == 0 && !isObject)
            return false;
        if (std::exchange(m_atPort, false))
            port.reset();
        ++m_depth;
        return true;
    }

    bool close()
    {
        --m_depth;
        return true;
    }

    int m_depth = 0;
    bool m_atPort = false;  // the next value is the top object's "port"
};

}  // namespace

QString homeFolder()
{
    const QString fromEnv = qEnvironmentVariable("HOME");
    if (!fromEnv.isEmpty())
        return fromEnv;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry;
    passwd *found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir && found->pw_dir[0] != '\0')
        return QFile::decodeName(found->pw_dir);
    return QStringLiteral("/");
}

QString xdgDataHome()
{
    const QString fromEnv = qEnvironmentVariable("XDG_DATA_HOME");
    if (QDir::isAbsolutePath(fromEnv))
        return fromEnv;
    return QDir::cleanPath(homeFolder() + QStringLiteral("/.local/share"));
}

QString addonConfigPath(const QString &dataHome)
{
    return dataHome + QStringLiteral("/Anki2/addons21/velloro_connect/user_files/config.json");
}

namespace {

// The whole content of the regular file at `path` (a symbolic link to one
// counts), or absent. Anything else is never read: a FIFO would block the
// reader until some writer came, a device such as /dev/zero never ends.
// Looked at before opening, so no device is opened at all; opened without
// blocking, and looked at again through the descriptor, so a file swapped
// in between is caught too.
std::optional<QByteArray> regularFileContent(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat before {};
    if (::stat(name.constData(), &before) != 0 || !S_ISREG(before.st_mode))
        return std::nullopt;
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat opened {};
    std::optional<QByteArray> content;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == before.st_dev
        && opened.st_ino == before.st_ino) {
        QByteArray text;
        text.reserve(qsizetype(std::min<off_t>(opened.st_size, 16 << 20)) + 1);
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                text.append(chunk, n);
            } else if (n == 0) {
                content = std::move(text);
                break;
            } else if (errno != EINTR) {
                break;  // a file whose reading fails gives nothing
            }
        }
    }
    ::close(fd);
    return content;
}

}  // namespace

std::optional<qint64> readAddonPort(const QString &configPath)
{
    const std::optional<QByteArray> content = regularFileContent(configPath);
    if (!content)
        return std::nullopt;
    const QByteArray &text = *content;

    PortFinder finder;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &finder))
        return std::nullopt;
    return finder.port;
}

}  // namespace velloro
