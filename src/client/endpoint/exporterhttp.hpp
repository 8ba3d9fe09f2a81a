// SPDX-License-Identifier: MIT
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fd.hpp"
#include "netaddr.hpp"

namespace ramblet {

// The HTTP side of the probe endpoint: a listening socket, an acceptor, and each connection on a
// thread of its own, one request per connection. Requests are parsed by Boost.Beast; what this
// side answers by itself (too slow, too large, malformed, too many connections) it answers here,
// everything else the handler decides.

// A request as the handler sees it.
struct HttpRequest {
    std::string method;
    std::string target;  // the path and query, as sent
    std::optional<std::string> scrapeTimeout;  // X-Prometheus-Scrape-Timeout-Seconds
    Endpoint client;
    // The connection, for as long as the handler runs: readable when the client sends more or
    // leaves, which connectionClosed() tells apart. Nothing is to be written to it.
    int connection = -1;
};

struct HttpAnswer {
    unsigned status = 200;  // 0: the client has gone, and nothing is sent
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string outcome = {};  // what the handler calls it, for its own counts; empty: the status says
};

// An answer as it is sent: to whom, for what (the request line, or as much of the first line as
// came when the request was refused before it was read whole).
struct HttpExchange {
    const Endpoint& client;
    std::string_view asked;
    const HttpAnswer& answer;
};

// The limits every connection is held to.
struct HttpLimits {
    std::size_t headerBytes = 8192;  // the request line and its headers
    std::chrono::milliseconds readTime{5000};  // for the whole request to arrive
    std::chrono::milliseconds writeTime{5000};  // for the whole answer to leave
    int connections = 128;  // open at once; beyond, a connection is answered 503 and closed at once
};

// The most of a request's first line kept to say what was asked.
inline constexpr std::size_t askedTextBytes = 256;

struct HttpHandlers {
    // Called on the connection's thread, for each request parsed whole; it may take its time
    // (a probe), as long as it ends soon after interrupted().
    std::function<HttpAnswer(const HttpRequest&)> answer;
    // Every answer sent, whoever decided it; called from any thread.
    std::function<void(const HttpExchange&)> answered;
};

// A TCP socket listening on `at`, non-blocking, close-on-exec; an IPv6 any-address takes IPv4
// too. The reason when it cannot be had.
std::expected<UniqueFd, std::string> openListener(const Endpoint& at);

// The address a socket is bound to (with the port the system chose for port 0).
Endpoint boundAddress(int fd);

// Accepts and answers connections on `listener` until interrupted(); then stops accepting, and
// returns once every connection has ended or `grace` has passed.
void serveHttp(int listener, const HttpLimits& limits, HttpHandlers handlers, std::chrono::milliseconds grace);

// The one-line body and status of an answer that refuses a request.
HttpAnswer refusal(unsigned status, const std::string& reason);

// Whether the client of `connection`, whose one request has been read, has gone: its side closed
// or reset. Whatever else it sends meanwhile is read and dropped, so that a client that speaks
// is not taken for one that left, and its bytes do not wake the caller again.
bool connectionClosed(int connection);

}  // namespace ramblet
