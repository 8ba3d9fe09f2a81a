// SPDX-License-Identifier: MIT
#include "notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fd.hpp"
#include "errnotext.hpp"

namespace ramblet {

namespace {

struct NotifyTarget {
    UniqueFd fd;
    sockaddr_un address{};
    socklen_t length = 0;
    int openError = 0;
    std::optional<std::chrono::microseconds> watchdog;
};

// A path ("/run/systemd/notify") or an abstract name ("@name", sent with a leading NUL).
bool fillAddress(std::string_view name, NotifyTarget& target) {
    if (name.size() < 2 || (name[0] != '/' && name[0] != '@') || name.size() >= sizeof target.address.sun_path) return false;
    target.address.sun_family = AF_UNIX;
    std::memcpy(target.address.sun_path, name.data(), name.size());
    if (name[0] == '@') target.address.sun_path[0] = '\0';
    // A path is sent with its terminating NUL; an abstract name is exactly its bytes.
    target.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0));
    return true;
}

std::optional<std::chrono::microseconds> parseWatchdog(const char* text) {
    if (!text) return std::nullopt;
    const std::string_view digits(text);
    std::uint64_t usec = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), usec);
    if (error != std::errc{} || end != digits.data() + digits.size() || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
}

NotifyTarget openTarget() {
    NotifyTarget target;
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || !fillAddress(name, target)) return target;
    target.fd = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!target.fd) target.openError = errno;
    target.watchdog = parseWatchdog(std::getenv("WATCHDOG_USEC"));
    return target;
}

// Opened on first use and kept for the life of the process.
const NotifyTarget& target() {
    static const NotifyTarget opened = openTarget();
    return opened;
}

std::expected<void, std::string> send(std::string_view message) {
    const NotifyTarget& to = target();
    if (to.length == 0) return {};
    if (!to.fd) return std::unexpected("socket: " + errnoText(to.openError));
    if (::sendto(to.fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.address), to.length) < 0)
        return std::unexpected("sendto: " + errnoText(errno));
    return {};
}

}  // namespace

std::expected<void, std::string> notifyReady() { return send("READY=1"); }

std::expected<void, std::string> notifyStatus(std::string_view statusLine) {
    std::string message = "STATUS=";
    message += statusLine;
    return send(message);
}

std::expected<void, std::string> notifyWatchdog() { return send("WATCHDOG=1"); }

bool notifying() { return target().length != 0; }

std::optional<std::chrono::microseconds> watchdogInterval() { return target().watchdog; }

}  // namespace ramblet
