// The account behind the far end of a loopback connection, from the kernel.

#include "anki/listener_owner.h"

#include <QFile>
#include <QList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace velloro {

namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// What the kernel says of the far end of our connection. `unaccepted`:
// it is still in its listener's queue, where kernels before 6.5 show it
// with no account of its own (uid 0, no inode); the listener's account is
// the one that counts then.
enum class Answer { owner, unaccepted, unknown, cannotAsk };

struct DiagResult {
    Answer answer;
    uid_t uid = 0;
};

constexpr quint32 loopback = INADDR_LOOPBACK;

// The IPv4 addresses, as the kernel stores them, on which a listener can
// take a connection to 127.0.0.1: its own, or any.
bool takesLoopback(quint32 address)
{
    return address == htonl(loopback) || address == htonl(INADDR_ANY);
}

// The same for an IPv6 listener: any (unless it is IPv6-only, which the
// look-up cannot always tell, so it counts), or the mapped forms.
bool takesLoopback6(const quint32 (&address)[4])
{
    const bool any = !address[0] && !address[1] && !address[2] && !address[3];
    const bool mapped = !address[0] && !address[1] && address[2] == htonl(0xffff);
    return any || (mapped && takesLoopback(address[3]));
}

// Opens a socket-diagnostics socket and sends it one TCP request for
// `family`; the request's id and states are the caller's. Closed (-1 in
// get()) when the kernel cannot be asked.
Fd askKernel(int family, quint16 flags, const inet_diag_req_v2 &filled)
{
    Fd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0)
        return netlink;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | flags;
    message.request = filled;
    message.request.sdiag_family = quint8(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel)
        != ssize_t(sizeof message))
        return Fd(-1);
    return netlink;
}

// One answer of the kernel's, whole; negative on failure.
ssize_t receive(const Fd &netlink, char *buffer, size_t size)
{
    ssize_t length;
    do {
        length = ::recv(netlink.get(), buffer, size, 0);
    } while (length < 0 && errno == EINTR);
    return length;
}

// One exact look-up by the four addresses of the far end: its local side
// is 127.0.0.1:peerPort, its remote side 127.0.0.1:localPort.
DiagResult askDiagnostics(int family, quint16 localPort, quint16 peerPort)
{
    inet_diag_req_v2 request{};
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(peerPort);
    request.id.idiag_dport = htons(localPort);
    if (family == AF_INET) {
        request.id.idiag_src[0] = request.id.idiag_dst[0] = htonl(loopback);
    } else {
        request.id.idiag_src[2] = request.id.idiag_dst[2] = htonl(0xffff);
        request.id.idiag_src[3] = request.id.idiag_dst[3] = htonl(loopback);
    }
    request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const Fd netlink = askKernel(family, 0, request);
    if (netlink.get() < 0)
        return {Answer::cannotAsk};
    alignas(nlmsghdr) char buffer[8192];
    ssize_t length = receive(netlink, buffer, sizeof buffer);
    if (length < 0)
        return {Answer::cannotAsk};
    for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            // Not found, but also no diagnostics for this family loaded:
            // the kernel answers both with ENOENT, so the tables decide.
            return {Answer::cannotAsk};
        }
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            // A half-open entry comes without its account (the tables have
            // it); so does one that has closed (no account is left to show).
            if (found->idiag_state == TCP_SYN_RECV)
                return {Answer::cannotAsk};
            if (found->idiag_state == TCP_TIME_WAIT
                || (found->idiag_state == TCP_FIN_WAIT2 && found->idiag_inode == 0))
                return {Answer::unknown};
            if (found->idiag_inode == 0)
                return {Answer::unaccepted};
            return {Answer::owner, uid_t(found->idiag_uid)};
        }
    }
    return {Answer::cannotAsk};
}

// The same from the text tables: there a half-open entry shows its
// listener's account.
DiagResult readTables(quint16 localPort, quint16 peerPort)
{
    char v4[16], v6[40];
    std::snprintf(v4, sizeof v4, "%08X", quint32(htonl(loopback)));
    std::snprintf(v6, sizeof v6, "%08X%08X%08X%08X", 0u, 0u, quint32(htonl(0xffff)),
                  quint32(htonl(loopback)));
    for (const auto &[file, address] : {std::pair{"/proc/net/tcp", v4}, std::pair{"/proc/net/tcp6", v6}}) {
        char local[64], remote[64];
        std::snprintf(local, sizeof local, "%s:%04X", address, peerPort);
        std::snprintf(remote, sizeof remote, "%s:%04X", address, localPort);
        QFile table(QString::fromLatin1(file));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = table.readAll().split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
            if (fields.size() < 10 || fields[1] != local || fields[2] != remote)
                continue;
            if (fields[3] == "06" || (fields[3] == "05" && fields[9] == "0"))
                return {Answer::unknown};  // closed: shown without its account
            if (fields[3] == "01" && fields[9] == "0")
                return {Answer::unaccepted};
            bool ok = false;
            const uint uid = fields[7].toUInt(&ok);
            return ok ? DiagResult{Answer::owner, uid_t(uid)} : DiagResult{Answer::unknown};
        }
    }
    return {Answer::unknown};
}

// The accounts of the listeners on `port` that can take a connection to
// 127.0.0.1, from the kernel's socket diagnostics; absent where they
// cannot be asked.
std::optional<QList<uid_t>> diagnosedListeners(quint16 port)
{
    QList<uid_t> owners;
    for (int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request{};
        request.idiag_states = 1u << TCP_LISTEN;
        request.id.idiag_sport = htons(port);  // listeners are matched by it
        const Fd netlink = askKernel(family, NLM_F_DUMP, request);
        if (netlink.get() < 0)
            return std::nullopt;
        for (bool done = false; !done;) {
            alignas(nlmsghdr) char buffer[8192];
            ssize_t length = receive(netlink, buffer, sizeof buffer);
            if (length <= 0)
                return std::nullopt;
            for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (header->nlmsg_type == NLMSG_ERROR)
                    return std::nullopt;
                const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
                if (found->id.idiag_sport != htons(port))
                    continue;
                const bool takes = family == AF_INET ? takesLoopback(found->id.idiag_src[0])
                                                     : takesLoopback6(found->id.idiag_src);
                if (takes)
                    owners.append(uid_t(found->idiag_uid));
            }
        }
    }
    return owners;
}

// The same from the text tables.
QList<uid_t> tabledListeners(quint16 port)
{
    QList<uid_t> owners;
    for (const char *file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile table(QString::fromLatin1(file));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 10 || fields[3] != "0A")
                continue;
            const QList<QByteArray> local = fields[1].split(':');
            bool ok = false;
            if (local.size() != 2 || local[1].toUInt(&ok, 16) != port || !ok)
                continue;
            // The tables print each 32-bit word of the address as the
            // kernel holds it, in hexadecimal.
            const QByteArray &text = local[0];
            bool takes = false;
            if (text.size() == 8) {
                takes = takesLoopback(quint32(text.toUInt(&ok, 16)));
            } else if (text.size() == 32) {
                quint32 words[4];
                for (int i = 0; i < 4; ++i)
                    words[i] = quint32(text.mid(8 * i, 8).toUInt(&ok, 16));
                takes = takesLoopback6(words);
            }
            const uint uid = fields[7].toUInt(&ok);
            if (takes && ok)
                owners.append(uid_t(uid));
        }
    }
    return owners;
}

// A connection still in its listener's queue goes to that listener's
// process, or is reset when that listener closes: no listener that comes
// later can take it. So it reaches the account of the listener on the port;
// where several could have taken it they must all be of one account.
std::optional<uid_t> queuedAt(quint16 port)
{
    const QList<uid_t> owners = diagnosedListeners(port).value_or(tabledListeners(port));
    if (owners.isEmpty() || owners.count(owners.first()) != owners.size())
        return std::nullopt;
    return owners.first();
}

}  // namespace

std::optional<uid_t> listenerOwnerOf(quint16 localPort, quint16 peerPort)
{
    DiagResult result{Answer::unknown};
    bool askTables = false;
    for (int family : {AF_INET, AF_INET6}) {
        result = askDiagnostics(family, localPort, peerPort);
        if (result.answer == Answer::owner || result.answer == Answer::unaccepted)
            break;
        askTables |= result.answer == Answer::cannotAsk;
    }
    if (result.answer != Answer::owner && result.answer != Answer::unaccepted && askTables)
        result = readTables(localPort, peerPort);
    switch (result.answer) {
    case Answer::owner:
        return result.uid;
    case Answer::unaccepted:
        return queuedAt(peerPort);
    case Answer::unknown:
    case Answer::cannotAsk:
        break;
    }
    return std::nullopt;
}

Listener listenerOn(quint16 port, std::chrono::milliseconds timeout)
{
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0)
        return Listener::none;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            return Listener::none;
        pollfd waiting{socket.get(), POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&waiting, 1, int(timeout.count())) != 1
            || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return Listener::none;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&local), &size) != 0)
        return Listener::none;
    const std::optional<uid_t> owner = listenerOwnerOf(ntohs(local.sin_port), port);
    return owner == ::geteuid() ? Listener::ours : Listener::anotherUsers;
}

}  // namespace velloro
