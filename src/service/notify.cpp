// SPDX-License-Identifier: MIT
#include "notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fd.hpp"
#include "errnotext.hpp"

namespace ramblet {

namespace {

// Everything taken from the environment, once. A length of 0 means no manager; a length with no
// open fd means the socket failed, and openError keeps its errno.
struct NotifyTarget {
    UniqueFd fd;
    sockaddr_un address{};
    socklen_t length = 0;
    int openError = 0;
    std::optional<std::chrono::microseconds> watchdog;
};

// A path ("/run/systemd/notify") or an abstract name ("@name", sent with a leading NUL).
bool fillAddress(std::string_view name, NotifyTarget& target) {
    // Rejects one-byte names, names not starting with '/' or '@', and names that fill sun_path
    // completely. For example "/x" passes, while "@" or "run/notify" fail.
    if (name.size() < 2 || (name[0] != '/' && name[0] != '@') || name.size() >= sizeof target.address.sun_path) return false;
    target.address.sun_family = AF_UNIX;
    std::memcpy(target.address.sun_path, name.data(), name.size());
    // The '@' is overwritten in place by the leading NUL, so the abstract name keeps its byte
    // count.
    if (name[0] == '@') target.address.sun_path[0] = '\0';
    // A path is sent with its terminating NUL; an abstract name is exactly its bytes.
    target.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0));
    return true;
}

std::optional<std::uint64_t> parseDecimal(const char* text) {
    if (!text) return std::nullopt;
    const std::string_view digits(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars takes no sign, space or suffix, and overflow gives an error. So "", "+5", " 5",
    // "5s" and a value above 2^64-1 all give none.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

NotifyTarget openTarget() {
    NotifyTarget target;
    const char* name = std::getenv("NOTIFY_SOCKET");
    // Without a usable name the target keeps length 0, and the watchdog variables are not read at
    // all.
    if (!name || !fillAddress(name, target)) return target;
    // Non-blocking: a manager that does not read must never hold up the echo loop.
    target.fd = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The errno is kept so that every later notifyManager call can report why the socket is
    // missing.
    if (!target.fd) target.openError = errno;
    target.watchdog = watchdogPeriod(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
    return target;
}

// Opened on first use and kept for the life of the process.
const NotifyTarget& target() {
    // A function-local static is initialized exactly once, even with concurrent first calls.
    static const NotifyTarget opened = openTarget();
    return opened;
}

}  // namespace

std::optional<std::chrono::microseconds> watchdogPeriod(const char* usec, const char* pid, pid_t self) {
    const auto period = parseDecimal(usec);
    if (!period || *period == 0) return std::nullopt;
    // An unset WATCHDOG_PID means the period is meant for this process.
    if (pid) {
        const auto watched = parseDecimal(pid);
        if (!watched || *watched != static_cast<std::uint64_t>(self)) return std::nullopt;
    }
    // Periods above a day are cut to maxWatchdogPeriod: 172800000000 µs (two days) becomes
    // 86400000000.
    return std::chrono::microseconds(std::min<std::uint64_t>(*period, maxWatchdogPeriod.count()));
}

std::expected<void, std::string> notifyManager(std::string_view message) {
    const NotifyTarget& to = target();
    // No manager is not a failure: nothing is sent, and success is reported.
    if (to.length == 0) return {};
    if (!to.fd) return std::unexpected("socket: " + errnoText(to.openError));
    // MSG_NOSIGNAL keeps a vanished manager from raising SIGPIPE; MSG_DONTWAIT keeps the send from
    // waiting even apart from the socket flag.
    if (::sendto(to.fd.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to.address), to.length) < 0)
        return std::unexpected("sendto: " + errnoText(errno));
    return {};
}

// True even when the socket failed to open, so the callers still see the send errors.
bool notifying() { return target().length != 0; }

std::optional<std::chrono::microseconds> watchdogInterval() { return target().watchdog; }

}  // namespace ramblet
