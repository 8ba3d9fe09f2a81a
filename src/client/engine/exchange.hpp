// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "datagramio.hpp"
#include "endpointkey.hpp"
#include "netaddr.hpp"
#include "pingtally.hpp"
#include "probeevents.hpp"

namespace ramblet {

// At most this many datagrams and queued errors are taken per wake-up before the clock and
// Ctrl-C are looked at again and the next probe is due; a flood of replies cannot hold a run
// past its deadline.
inline constexpr int drainBudget = 64;

// When a probe left, on the wall clock (the one the kernel stamps receptions with) and on the
// monotonic clock (which no one can step).
struct SendTimes {
    std::int64_t real = 0;
    std::int64_t mono = 0;
};

struct StampedSend {
    SendTimes times;
    int error = 0;  // errno when the send failed
};

// Stamps `payload` as probe `sequence` of `stream` and sends it, to `to` or, when that is null, to
// the socket's connected peer. The clocks are read after the
// fill is written, just before the send, so a large payload does not lengthen the round trip. A
// send that fails with an error the network may have reported earlier (connection refused, or a
// path's "message too long" about a larger probe: the kernel hands it to the next send) is tried
// once more, since that error need not be about this probe.
StampedSend sendProbe(int fd, std::span<unsigned char> payload, std::uint32_t stream, std::uint64_t sequence,
                      const Endpoint* to = nullptr);

// Who is probed: the address probes go to and replies come from, and the stream its probes carry.
struct ProbeTarget {
    Endpoint peer;
    std::uint32_t stream = 0;
    std::uint8_t mark = 0;  // the DSCP/ECN byte (traffic class) its probes leave with
};

// One target's share of an exchange: how long its replies may take, what has been counted of it
// and who hears of each outcome.
struct ProbeRoute {
    ProbeTarget target;
    std::int64_t wait = 0;  // nanoseconds
    PingTally tally;
    ProbeEvents events;
};

// Room to take a batch of datagrams of any size and what the error queue quotes: allocated once
// and left unwritten until datagrams land, so that it costs memory only as replies come.
struct ReceiveRoom {
    static constexpr std::size_t batch = 8;
    std::unique_ptr<unsigned char[]> storage;
    std::array<ReceiveSlot, batch> slots{};
    std::span<unsigned char> quote;
};

ReceiveRoom makeReceiveRoom();

// A socket and the target it is connected to; the socket hears from no one else. Outcomes are
// still routed by the address they came from (replies) or concern (errors), the one step that
// tells targets apart once a socket serves several.
struct Exchange {
    int fd = -1;
    ProbeRoute route;
    std::vector<unsigned char> sendBuffer;  // the largest probe sent so far
    ReceiveRoom receive;
};

// An exchange on `fd`, a socket connected to `target.peer`, whose replies may take `wait`.
Exchange makeExchange(int fd, const ProbeTarget& target, std::int64_t wait, ProbeEvents events);

// What became of one send: the number the probe had, and when it left or what refused it.
struct ProbeSend {
    std::uint64_t sequence = 0;
    StampedSend send;
};

// A run's routes as its sockets find them: target t's flow f at t * flows + f, each target by
// the address and port its replies come from (and its errors name as their destination).
struct RouteTable {
    std::span<ProbeRoute> routes;
    std::size_t flows = 1;
    // Where each target's routes start; none: each route's own peer is compared, for a handful.
    const std::unordered_map<EndpointKey, std::size_t, EndpointKeyHash>* targetAt = nullptr;
    std::uint64_t* strays = nullptr;  // counts datagrams from no route's address, when set
};

// The route of `flow` whose target has `address` and its port, if one has.
ProbeRoute* routeFor(const RouteTable& table, const Endpoint& address, std::size_t flow);

// How one socket is read: the socket, room for its datagrams, the routes it serves and the flow
// whose replies it hears, and where what it drops for want of room is counted (its one route's
// tally, or a count of its own).
struct SocketReader {
    int fd = -1;
    ReceiveRoom* room = nullptr;
    RouteTable table;
    std::size_t flow = 0;
    std::uint64_t* dropped = nullptr;
    std::uint32_t* dropTotal = nullptr;  // the socket's running total of drops, as last read
};

// One probe to send on a socket: its route, the room its payload is stamped in, and what
// became of it.
struct ProbeOrder {
    ProbeRoute* route = nullptr;
    std::span<unsigned char> payload;
    ProbeSend sent = {};
};

// Sends the probes of `orders` through `reader`'s socket in order, each as sendRouteProbe does:
// stamped just before it leaves, so that no probe's round trip holds another's send.
void sendRouteProbes(const SocketReader& reader, std::span<ProbeOrder> orders, bool connected = false);

// Sends `route`'s next probe through `reader`'s socket to the route's peer (`connected`: to the
// socket's peer), of `payload`'s size, counts it (sent, or refused) and tells it, as sendNextProbe
// does.
ProbeSend sendRouteProbe(const SocketReader& reader, ProbeRoute& route, std::span<unsigned char> payload,
                         bool connected = false);

// Takes replies and queued errors from `reader`'s socket until it has none, `budget` are taken,
// `stopAt` (monotonic) has come or Ctrl-C, each counted in its route's tally and told to its events.
// `errorsMayWait` false: the caller's poll said the error queue is empty, so an empty receive
// queue ends it without a look there.
void drainSocket(const SocketReader& reader, int budget, std::int64_t stopAt, bool errorsMayWait = true);

// Takes the replies and queued errors `reader`'s socket received before `stopReal` (the wall
// clock, as the kernel stamps receptions), whatever Ctrl-C says: a reply that came in time counts
// in time however late the client gets to it. Returns once the socket has none, one came after,
// or the monotonic clock reaches `giveUpMono`.
void drainSocketReceivedBefore(const SocketReader& reader, std::int64_t stopReal, std::int64_t giveUpMono);

// Sends the target's next probe, of `size` bytes, counts it (sent, or refused) and tells it. A
// refusal that the error queue explains with a message about this very probe (a firewall on this
// host rejected it) is one error, told once, with that message; the queue's reports about
// earlier probes are counted on the way.
ProbeSend sendNextProbe(Exchange& exchange, std::size_t size);

// Checks a reply against the probe of `stream` it names and counts it in `tally`. Nothing for a
// reply that names no probe of this stream sent so far; it is counted as a stray.
std::optional<CountedReply> countProbeReply(PingTally& tally, std::uint32_t stream, std::span<const unsigned char> reply,
                                            std::optional<std::int64_t> receivedReal, std::int64_t handledMono,
                                            std::int64_t wait);

// Takes replies and queued errors until the socket has none, drainBudget are taken, `stopAt`
// (monotonic) has come or Ctrl-C; each is counted in its target's tally and told to its events.
void drainExchange(Exchange& exchange, std::int64_t stopAt);

// The longest a run spends after its stop taking what the socket received before it: a full
// buffer of replies is read in well under this, while a client slowed down (a loaded host, a
// debugger) still ends close to its deadline.
inline constexpr std::int64_t finalDrainNanos = 200'000'000;


}  // namespace ramblet
