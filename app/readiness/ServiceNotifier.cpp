#include "app/readiness/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "net/SocketDescriptor.h"

// "Cannot notify the service manager at SOCKET: why".
static std::string failure(const char* socketName, const char* why) {
    return std::string("Cannot notify the service manager at ") + socketName + ": " + why;
}

std::string ServiceNotifier::notify(const std::string& message) {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || socketName[0] == '\0') return "";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socketName);
    // A path or an abstract name; anything else (such as vsock:) is not for this program.
    if (socketName[0] != '/' && socketName[0] != '@')
        return failure(socketName, "not a Unix socket");
    if (length >= sizeof address.sun_path) return failure(socketName, "name too long");
    std::memcpy(address.sun_path, socketName, length);
    // An abstract name starts with a zero byte, and its length is all that delimits it.
    if (socketName[0] == '@') address.sun_path[0] = '\0';
    const auto addressLength =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (socketName[0] == '/'));

    const SocketDescriptor notifySocket(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!notifySocket.isValid()) return failure(socketName, std::strerror(errno));
    const ssize_t sent = sendto(notifySocket.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), addressLength);
    if (sent < 0) return failure(socketName, std::strerror(errno));
    return "";
}
