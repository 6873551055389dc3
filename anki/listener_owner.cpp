// The account behind the far end of a loopback connection, from the kernel.

#include "anki/listener_owner.h"

#include <QFile>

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
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

enum class Answer { owner, unknown, cannotAsk };

struct DiagResult {
    Answer answer;
    uid_t uid = 0;
};

// One exact look-up by the four addresses of the far end: its local side
// is 127.0.0.1:peerPort, its remote side 127.0.0.1:localPort.
DiagResult askDiagnostics(int family, quint16 localPort, quint16 peerPort)
{
    Fd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0)
        return {Answer::cannotAsk};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = quint8(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(peerPort);
    message.request.id.idiag_dport = htons(localPort);
    const quint32 loopback = htonl(INADDR_LOOPBACK);
    if (family == AF_INET) {
        message.request.id.idiag_src[0] = message.request.id.idiag_dst[0] = loopback;
    } else {
        message.request.id.idiag_src[2] = message.request.id.idiag_dst[2] = htonl(0xffff);
        message.request.id.idiag_src[3] = message.request.id.idiag_dst[3] = loopback;
    }
    message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel)
        != ssize_t(sizeof message))
        return {Answer::cannotAsk};

    alignas(nlmsghdr) char buffer[8192];
    ssize_t length;
    do {
        length = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    } while (length < 0 && errno == EINTR);
    if (length < 0)
        return {Answer::cannotAsk};
    for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
            // Not found is an answer; anything else means this kernel cannot tell.
            return {error->error == -ENOENT ? Answer::unknown : Answer::cannotAsk};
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
            return {Answer::owner, uid_t(found->idiag_uid)};
        }
    }
    return {Answer::cannotAsk};
}

// The same from the text tables: there a half-open entry shows its
// listener's account.
std::optional<uid_t> readTables(quint16 localPort, quint16 peerPort)
{
    const quint32 loopback = htonl(INADDR_LOOPBACK);
    char v4[16], v6[40];
    std::snprintf(v4, sizeof v4, "%08X", loopback);
    std::snprintf(v6, sizeof v6, "%08X%08X%08X%08X", 0u, 0u, quint32(htonl(0xffff)), loopback);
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
                return std::nullopt;  // closed: shown without its account
            bool ok = false;
            const uint uid = fields[7].toUInt(&ok);
            return ok ? std::optional<uid_t>(uid_t(uid)) : std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> listenerOwnerOf(quint16 localPort, quint16 peerPort)
{
    bool askTables = false;
    for (int family : {AF_INET, AF_INET6}) {
        const DiagResult result = askDiagnostics(family, localPort, peerPort);
        if (result.answer == Answer::owner)
            return result.uid;
        askTables |= result.answer == Answer::cannotAsk;
    }
    return askTables ? readTables(localPort, peerPort) : std::nullopt;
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
