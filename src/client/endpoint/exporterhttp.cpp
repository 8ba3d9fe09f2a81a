// SPDX-License-Identifier: MIT
#include "exporterhttp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "clock.hpp"
#include "errnotext.hpp"
#include "interrupt.hpp"

namespace ramblet {

namespace {

namespace http = boost::beast::http;

// After the answer, what the client still sends is read and dropped for this long at most, so
// that closing with unread bytes does not reset the connection before the answer is read.
constexpr std::int64_t lingerNanos = 500'000'000;

enum class Readiness { ready, timedOut, interrupted };

// Waits until `fd` is ready for `events`, the monotonic clock reaches `deadline`, or the process
// is asked to stop.
Readiness waitReady(int fd, short events, std::int64_t deadline) {
    for (int round = 0; round < 1000; ++round) {
        if (interrupted()) return Readiness::interrupted;
        const std::int64_t left = deadline - clockNanos(CLOCK_MONOTONIC);
        if (left <= 0) return Readiness::timedOut;
        const timespec timeout = timespecOf(left);
        pollfd watched[2] = {{fd, events, 0}, {interruptWakeFd(), POLLIN, 0}};
        const int ready = ::ppoll(watched, 2, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) return Readiness::timedOut;
        if (watched[1].revents) return Readiness::interrupted;
        if (watched[0].revents) return Readiness::ready;
    }
    return Readiness::timedOut;
}

// Writes all of `text` by `deadline`; false when it could not.
bool sendAll(int fd, std::string_view text, std::int64_t deadline) {
    while (!text.empty()) {
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            text.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLOUT, deadline) == Readiness::ready)
            continue;
        return false;
    }
    return true;
}

std::string reasonOf(unsigned status) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return {reason.data(), reason.size()};
}

std::string serialized(const HttpAnswer& answer) {
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    response.set(http::field::content_type, answer.contentType);
    response.set(http::field::connection, "close");
    if (answer.status == 405) response.set(http::field::allow, "GET");
    response.body() = answer.body;
    response.prepare_payload();
    std::ostringstream text;
    text << response;
    return text.str();
}

// Who is being answered and for what, as far as it is known.
struct Asker {
    Endpoint client;
    std::string asked;  // the first line, as much of it as came, up to askedTextBytes
};

// Sends the answer, tells it, and closes the connection gently.
void finish(int fd, const HttpAnswer& answer, const Asker& asker, const HttpLimits& limits, const HttpHandlers& handlers) {
    handlers.answered({asker.client, asker.asked, answer});
    if (answer.status == 0) return;  // the client has gone
    const std::int64_t now = clockNanos(CLOCK_MONOTONIC);
    if (!sendAll(fd, serialized(answer), now + std::chrono::nanoseconds(limits.writeTime).count())) return;
    ::shutdown(fd, SHUT_WR);
    const std::int64_t lingerEnds = clockNanos(CLOCK_MONOTONIC) + lingerNanos;
    char dropped[4096];
    for (int reads = 0; reads < 64 && waitReady(fd, POLLIN, lingerEnds) == Readiness::ready; ++reads)
        if (::recv(fd, dropped, sizeof dropped, 0) <= 0) break;
}

// Why Beast refused a request, as a status and a line.
HttpAnswer parseRefusal(const boost::beast::error_code& error, const HttpLimits& limits) {
    if (error == http::error::header_limit)
        return refusal(431, "request header larger than " + std::to_string(limits.headerBytes) + " bytes");
    if (error == http::error::unexpected_body || error == http::error::body_limit)
        return refusal(413, "request body: none is taken (a probe is asked by GET with its query)");
    return refusal(400, "malformed request: " + error.message());
}

// Keeps the start of the request's first line from the bytes as they come.
void noteFirstLine(Asker& asker, bool& lineEnded, std::string_view bytes) {
    for (const char c : bytes) {
        if (lineEnded || asker.asked.size() >= askedTextBytes) return;
        if (c == '\r' || c == '\n') {
            lineEnded = true;
            return;
        }
        asker.asked += c;
    }
}

// Reads one request and answers it.
void serveConnection(int fd, const Endpoint& client, const HttpLimits& limits, const HttpHandlers& handlers) {
    Asker asker{client, {}};
    bool lineEnded = false;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    const std::int64_t readEnds = clockNanos(CLOCK_MONOTONIC) + std::chrono::nanoseconds(limits.readTime).count();
    std::string pending;
    char chunk[4096];
    // Bounded by the header limit: each round adds bytes or ends the connection.
    while (!parser.is_done()) {
        const Readiness readiness = waitReady(fd, POLLIN, readEnds);
        if (readiness == Readiness::interrupted) return;
        if (readiness == Readiness::timedOut)
            return finish(fd,
                          refusal(408, "request not complete within " + std::to_string(limits.readTime.count() / 1000) + "s"),
                          asker, limits, handlers);
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return;  // the client went away; nobody to answer
        pending.append(chunk, static_cast<std::size_t>(got));
        noteFirstLine(asker, lineEnded, std::string_view(chunk, static_cast<std::size_t>(got)));
        boost::beast::error_code error;
        // Beast takes what it can; the rest waits for more bytes.
        for (int feeds = 0; feeds < 16 && !pending.empty() && !parser.is_done(); ++feeds) {
            const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), error);
            pending.erase(0, used);
            if (error == http::error::need_more) {
                error = {};
                break;
            }
            if (error) return finish(fd, parseRefusal(error, limits), asker, limits, handlers);
            if (used == 0) break;
        }
        // A parser that takes nothing more while the header is unfinished is at its limit.
        if (!parser.is_done() && pending.size() > limits.headerBytes)
            return finish(fd, parseRefusal(http::error::header_limit, limits), asker, limits, handlers);
    }
    const auto& request = parser.get();
    asker.asked = std::string(request.method_string()) + " " + std::string(request.target());
    if (request.method() != http::verb::get) return finish(fd, refusal(405, "only GET is answered"), asker, limits, handlers);
    HttpRequest asked{std::string(request.method_string()), std::string(request.target()), std::nullopt, client, fd};
    if (const auto found = request.find("X-Prometheus-Scrape-Timeout-Seconds"); found != request.end())
        asked.scrapeTimeout = std::string(found->value());
    finish(fd, handlers.answer(asked), asker, limits, handlers);
}

// What the connections share with the acceptor, alive as long as the last of them.
struct Connections {
    HttpLimits limits;
    HttpHandlers handlers;
    std::mutex mutex;
    std::condition_variable ended;
    int open = 0;
};

// A connection beyond the limit: answered 503 if the socket takes it at once, then closed.
void turnAway(int fd, const Endpoint& client, Connections& connections) {
    const HttpAnswer busy = refusal(503, "too many connections (" + std::to_string(connections.limits.connections) +
                                             " at once); try again");
    connections.handlers.answered({client, {}, busy});
    const std::string text = serialized(busy);
    [[maybe_unused]] const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
}

}  // namespace

HttpAnswer refusal(unsigned status, const std::string& reason) {
    return {status, "text/plain; charset=utf-8", std::to_string(status) + " " + reasonOf(status) + ": " + reason + "\n"};
}

bool connectionClosed(int connection) {
    char dropped[4096];
    // Bounded: what is left wakes the caller again.
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t got = ::recv(connection, dropped, sizeof dropped, MSG_DONTWAIT);
        if (got == 0) return true;
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    return false;
}

std::expected<UniqueFd, std::string> openListener(const Endpoint& at) {
    UniqueFd fd(::socket(at.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) return std::unexpected("socket: " + errnoText(errno));
    const int on = 1, off = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (at.family() == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd.get(), at.raw(), at.length) != 0) return std::unexpected("bind: " + errnoText(errno));
    if (::listen(fd.get(), 128) != 0) return std::unexpected("listen: " + errnoText(errno));
    return fd;
}

Endpoint boundAddress(int fd) {
    Endpoint bound;
    bound.length = sizeof bound.storage;
    if (::getsockname(fd, bound.raw(), &bound.length) != 0) bound.length = 0;
    return bound;
}

void serveHttp(int listener, const HttpLimits& limits, HttpHandlers handlers, std::chrono::milliseconds grace) {
    const auto connections = std::make_shared<Connections>();
    connections->limits = limits;
    connections->handlers = std::move(handlers);
    while (!interrupted()) {
        pollfd watched[2] = {{listener, POLLIN, 0}, {interruptWakeFd(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
        if (interrupted()) break;
        if (!(watched[0].revents & POLLIN)) continue;
        Endpoint client;
        client.length = sizeof client.storage;
        UniqueFd accepted(::accept4(listener, client.raw(), &client.length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!accepted) {
            // Out of descriptors or memory: wait a moment rather than spin on the same refusal.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::poll(nullptr, 0, 100);
            continue;
        }
        {
            const std::lock_guard lock(connections->mutex);
            if (connections->open >= limits.connections) {
                turnAway(accepted.get(), client, *connections);
                continue;
            }
            ++connections->open;
        }
        try {
            std::thread([connections, client, fd = std::move(accepted)] {
                serveConnection(fd.get(), client, connections->limits, connections->handlers);
                const std::lock_guard lock(connections->mutex);
                --connections->open;
                connections->ended.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the connection (moved into the lambda or not) is refused.
            const std::lock_guard lock(connections->mutex);
            --connections->open;
        }
    }
    std::unique_lock lock(connections->mutex);
    connections->ended.wait_for(lock, grace, [&] { return connections->open == 0; });
}

}  // namespace ramblet
