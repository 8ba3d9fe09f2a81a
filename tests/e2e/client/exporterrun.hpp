// SPDX-License-Identifier: MIT
#pragma once
// ramblet-ping --serve run as an operator runs it, and HTTP spoken to it as a scraper does: plain
// bytes over a loopback TCP socket, so that half and oversized requests can be sent too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {

// An exporter on 127.0.0.1 at a port the system chose, read off its start-up line.
struct Exporter {
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
    std::string startLine;
};

inline Exporter startExporter(std::vector<std::string> extraArgs, const std::string& listen = "127.0.0.1:0") {
    std::vector<std::string> args{pingPath(), "--serve", listen};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    Exporter exporter;
    exporter.process = std::make_unique<Process>(args);
    const auto line = exporter.process->waitForLine("probe endpoint on", 10s);
    if (!line) return exporter;
    exporter.startLine = *line;
    std::smatch match;
    if (std::regex_search(*line, match, std::regex(R"(endpoint on \S+:(\d+) )")))
        exporter.port = static_cast<std::uint16_t>(std::stoi(match[1]));
    return exporter;
}

struct HttpReply {
    int status = 0;  // 0: no answer
    std::string head, body;
};

// Sends `request` as it is to 127.0.0.1:port and reads until the server closes or `timeout`.
inline HttpReply httpExchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout = 30s) {
    HttpReply reply;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const Endpoint to = loopback4(port);
    if (!fd || ::connect(fd.get(), to.raw(), to.length) != 0) return reply;
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before all of an oversized request is in
        sent += static_cast<std::size_t>(n);
    }
    std::string text;
    const auto ends = Clock::now() + timeout;
    char chunk[8192];
    for (int reads = 0; reads < 100'000 && Clock::now() < ends; ++reads) {
        if (!readable(fd.get(), std::chrono::duration_cast<std::chrono::milliseconds>(ends - Clock::now()))) break;
        const ssize_t got = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    const std::size_t blank = text.find("\r\n\r\n");
    if (blank == std::string::npos) return reply;
    reply.head = text.substr(0, blank);
    reply.body = text.substr(blank + 4);
    // "HTTP/1.x NNN ", read by hand: requests run on several threads at once, and std::regex fills
    // the locale's shared cache from whichever thread compiles first.
    const std::string_view head = reply.head;
    const bool statusLine = (head.starts_with("HTTP/1.0 ") || head.starts_with("HTTP/1.1 ")) && head.size() > 12 &&
                            head[12] == ' ' && head.substr(9, 3).find_first_not_of("0123456789") == std::string_view::npos;
    if (statusLine) reply.status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    return reply;
}

// A client that sends `request` to 127.0.0.1:port and holds its connection without reading: it
// leaves when the descriptor is closed. Nothing when it cannot connect.
inline UniqueFd sendRequest(std::uint16_t port, const std::string& request) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const Endpoint to = loopback4(port);
    if (!fd || ::connect(fd.get(), to.raw(), to.length) != 0) return UniqueFd();
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return UniqueFd();
    return fd;
}

inline std::string getRequest(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

inline HttpReply httpGet(std::uint16_t port, const std::string& target, const std::string& headers = "") {
    return httpExchange(port, getRequest(target, headers));
}

// The value of a sample without labels, or of the first sample whose line starts with `prefix`;
// nothing when there is none.
inline std::optional<double> sampleValue(const std::string& text, const std::string& prefix) {
    std::size_t at = 0;
    for (int lines = 0; lines < 100'000 && at < text.size(); ++lines) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.starts_with(prefix + " ") || (line.starts_with(prefix) && line[prefix.size()] == '{'))
            return std::stod(line.substr(line.rfind(' ') + 1));
    }
    return std::nullopt;
}

// Asks /metrics every 20 ms until the sample (as sampleValue finds it) is `value`; false when it
// is not by the timeout.
inline bool waitForSample(std::uint16_t port, const std::string& sample, double value, std::chrono::milliseconds timeout) {
    const auto ends = Clock::now() + timeout;
    for (int tries = 0; tries < 100'000 && Clock::now() < ends; ++tries) {
        if (sampleValue(httpExchange(port, getRequest("/metrics"), 5s).body, sample) == value) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Debian's Prometheus server, where it is installed.
inline std::optional<std::string> prometheusPath() {
    for (const char* path : {"/usr/bin/prometheus", "/usr/local/bin/prometheus"})
        if (::access(path, X_OK) == 0) return path;
    return std::nullopt;
}

// A TCP port free at the time asked; a server is started on it, and started again on another
// should the port be taken meanwhile.
inline std::uint16_t freeTcpPort() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Endpoint any = loopback4(0);
    if (!fd || ::bind(fd.get(), any.raw(), any.length) != 0) return 0;
    Endpoint bound;
    bound.length = sizeof bound.storage;
    ::getsockname(fd.get(), bound.raw(), &bound.length);
    return portOf(bound);
}

}  // namespace ramblet::test
