#pragma once

#include <QtGlobal>

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace velloro {

// Who is at the other end of a loopback TCP connection. Any thread; a few
// system calls, no event loop.
//
// The kernel gives each socket the account that made it, and a socket that
// a listener accepts carries the listener's account. So the far end of our
// own connection from 127.0.0.1:`localPort` to 127.0.0.1:`peerPort` names
// the account whose listener took it, with no room for another process to
// take the port between a look and the connection: that end is the one our
// bytes would reach. Asked of the kernel's socket diagnostics by the exact
// addresses (IPv4, then an IPv6 listener's mapped form); where those cannot
// be asked, or answer only with a half-open entry (which has no account),
// of /proc/net/tcp and /proc/net/tcp6. Absent when neither knows the
// connection (it is gone already, or was never made).
std::optional<uid_t> listenerOwnerOf(quint16 localPort, quint16 peerPort);

// What listens on 127.0.0.1:`port`, found by connecting to it (nothing is
// sent; the listener sees a connection that closes at once): for checks
// that only ask whether the add-on is up. Blocks for at most `timeout`.
enum class Listener { none, ours, anotherUsers };
Listener listenerOn(quint16 port, std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace velloro
