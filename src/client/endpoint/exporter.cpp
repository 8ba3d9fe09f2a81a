// SPDX-License-Identifier: MIT
#include "exporter.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "exitstatus.hpp"
#include "exporterallow.hpp"
#include "exporterhttp.hpp"
#include "failure.hpp"
#include "interrupt.hpp"
#include "moduleconfig.hpp"
#include "modulereload.hpp"
#include "namelookup.hpp"
#include "netaddr.hpp"
#include "probegauges.hpp"
#include "probelog.hpp"
#include "probeloop.hpp"
#include "probemodules.hpp"
#include "prober.hpp"
#include "proberequest.hpp"
#include "processmetrics.hpp"
#include "prometheustext.hpp"
#include "quote.hpp"
#include "refusallog.hpp"
#include "reloadrequest.hpp"
#include "sendbudget.hpp"
#include "summary.hpp"
#include "writeall.hpp"

namespace ramblet {

namespace {

// The Prometheus text exposition type, sent with every 200 answer: the /metrics page and each
// probe's gauges alike.
constexpr std::string_view metricsType = "text/plain; version=0.0.4; charset=utf-8";

// How a request ended, as /metrics counts it: a probe that ran by whether it succeeded, one whose
// client left before its answer, any other 200 (/metrics) as ok, a refusal by its status.
enum class Outcome {
    // The order must match outcomeNames, since nameOf and outcomeOf convert between the two by
    // position; a new outcome needs its name at the same place and the array's size raised.
    ok, probeOk, probeFailed, clientLeft, badRequest, forbidden, notFound, methodNotAllowed, timeout, tooLarge, busy, error
};
// These are also the `outcome` label values that exporterMetrics prints, one line each.
constexpr std::array<std::string_view, 12> outcomeNames = {
    "ok",        "probe_ok",           "probe_failed", "client_left", "bad_request", "forbidden",
    "not_found", "method_not_allowed", "timeout",      "too_large",   "busy",        "error"};

// Indexes the array by the enum's value without a check, so it relies on the two staying aligned.
constexpr std::string_view nameOf(Outcome outcome) { return outcomeNames[static_cast<std::size_t>(outcome)]; }

// Refusals logged a second at most; the rest counted.
constexpr std::uint64_t refusalLinesPerSecond = 10;

// Connections beyond the probes, so that /metrics is answered while every probe's place is taken.
constexpr int connectionsBesideProbes = 8;

// An answer that names its outcome wins, as probe answers and clientLeft do. Otherwise the status
// picks it. For example, clientLeft's status 0 with "client_left" gives clientLeft, while a
// refusal with 431 and no name gives tooLarge. An empty name never matches.
Outcome outcomeOf(const HttpAnswer& answer) {
    for (std::size_t i = 0; i < outcomeNames.size(); ++i)
        if (!answer.outcome.empty() && answer.outcome == outcomeNames[i]) return static_cast<Outcome>(i);
    // A 200 with no name, the /metrics page, counts as ok; 500 or any unlisted status counts as
    // error.
    switch (answer.status) {
        case 200: return Outcome::ok;
        case 400: return Outcome::badRequest;
        case 403: return Outcome::forbidden;
        case 404: return Outcome::notFound;
        case 405: return Outcome::methodNotAllowed;
        case 408: return Outcome::timeout;
        case 413:
        case 431: return Outcome::tooLarge;
        case 503: return Outcome::busy;
        default: return Outcome::error;
    }
}

// Shared by every handler through the shared_ptr that runExporter's lambdas capture. The counters
// are atomics because /metrics reads them while probes change them.
struct Exporter {
    std::vector<AllowedPrefix> allowed;
    // Overwritten from --max-probes in runExporter before serving.
    std::int64_t maxProbes = 64;
    // Emplaced in runExporter; answerProbe and exporterMetrics dereference it unchecked, so it
    // must be set before serveHttp starts.
    std::optional<SendBudget> sendBudget;
    std::atomic<std::int64_t> probesInFlight = 0;
    std::array<std::atomic<std::uint64_t>, outcomeNames.size()> requests{};
    std::shared_ptr<Prober> prober;  // the targets probed until stopped, when there are
    ModuleStore modules;
    // Emplaced just before serving; the `answered` handler dereferences it.
    std::optional<RefusalLog> refusals;
};

// A probe's place among those running at once, given back when it goes.
class ProbeSlot {
public:
    // Increments first and checks after, so two requests racing for the last place cannot both
    // pass; the loser undoes its own step. For example, with maxProbes 2 and two running, the
    // count reaches 3, the slot is not taken, and the count goes back to 2.
    explicit ProbeSlot(Exporter& exporter) : exporter_(exporter) {
        taken_ = ++exporter_.probesInFlight <= exporter_.maxProbes;
        if (!taken_) --exporter_.probesInFlight;
    }
    // Not copyable, so a taken place is given back exactly once.
    ProbeSlot(const ProbeSlot&) = delete;
    ProbeSlot& operator=(const ProbeSlot&) = delete;
    // Only a taken slot gives its place back; a refused one already undid its increment.
    ~ProbeSlot() {
        if (taken_) --exporter_.probesInFlight;
    }
    bool taken() const { return taken_; }

private:
    Exporter& exporter_;
    bool taken_ = false;
};

// On the monotonic clock, so a step of the wall clock cannot skew the durations reported.
double secondsSince(std::int64_t startMono) { return static_cast<double>(clockNanos(CLOCK_MONOTONIC) - startMono) / 1e9; }

HttpAnswer metricsAnswer(std::string body) { return {200, std::string(metricsType), std::move(body)}; }

// The run a request asks for, to `to`, with its module's values.
RunPlan runPlanOf(const ProbePlan& probe, const Endpoint& to) {
    RunPlan plan;
    plan.targets = {RunTarget{probe.targetText, to}};
    plan.flows = static_cast<int>(probe.flows);
    plan.count = probe.count;
    plan.interval = probe.interval.count();
    plan.wait = probe.wait.count();
    plan.size = static_cast<std::size_t>(probe.size);
    plan.socket.tos = probe.tos;
    plan.socket.ttl = probe.ttl;
    plan.socket.sourcePort = probe.sourcePort;
    plan.conditions = probe.conditions;
    shapePlan(plan, false);
    return plan;
}

// A probe's answer, named for the counts by whether the probe succeeded.
HttpAnswer probeAnswer(std::string body, bool succeeded) {
    // Naming the outcome makes outcomeOf count it as probe_ok or probe_failed instead of plain ok.
    HttpAnswer answer = metricsAnswer(std::move(body));
    answer.outcome = nameOf(succeeded ? Outcome::probeOk : Outcome::probeFailed);
    return answer;
}

// For a client that has gone: nothing is sent.
HttpAnswer clientLeft() { return {0, {}, {}, std::string(nameOf(Outcome::clientLeft))}; }

// GET /probe?QUERY: checked, looked up within its time, checked against --allow and the send
// limits, then run on this thread until done or its client leaves.
HttpAnswer answerProbe(Exporter& exporter, const HttpRequest& request, std::string_view query) {
    // Taken before any parsing, so the scrape's time budget covers checking, lookup and probing
    // together.
    const std::int64_t start = clockNanos(CLOCK_MONOTONIC);
    // Those in force now, kept to the probe's end whatever a reload brings meanwhile.
    const std::shared_ptr<const ModuleConfig> modules = modulesNow(exporter.modules);
    // Each failed check below ends as a 400 refusal, before any name is looked up or any place is
    // taken.
    const auto asked = parseProbeQuery(query);
    if (!asked) return refusal(400, asked.error());
    const auto plan = planProbe(modules->modules, *asked);
    if (!plan) return refusal(400, plan.error());
    const auto& header = request.scrapeTimeout;
    const auto budget = probeTimeBudget(header ? std::optional<std::string_view>(*header) : std::nullopt);
    if (!budget) return refusal(400, budget.error());
    // Refuses a plan that could not end within the scrape's time even with no lookup.
    if (const auto fits = fitsTimeBudget(*plan, *budget); !fits) return refusal(400, fits.error());
    // An absolute point on the monotonic clock, shared by the lookup and the run's own deadline
    // below.
    const std::int64_t deadline = start + budget->count();
    const int connection = request.connection;
    // A negative connection is never seen as closed, so such a request runs to its end.
    const RunStop leaving{connection, [connection] { return connection >= 0 && connectionClosed(connection); }};

    // A name that does not resolve in time is a failed probe, as a scrape reports it, not a refusal.
    ProbeLog log{plan->debug, {}};
    logLine(log, planLogLine(*plan));
    // Bounded by the same deadline, and abandoned if the client leaves while it waits.
    NameLookup lookup = lookUpName(plan->target.host, plan->target.port, deadline, leaving);
    ProbeFacts facts;
    facts.dnsLookupSeconds = std::chrono::duration<double>(lookup.took).count();
    if (lookup.abandoned) return clientLeft();
    if (!lookup.addresses) {
        logLine(log, "cannot resolve " + printableHost(plan->target.host) + ": " +
                         std::string(lookupFailureName(lookup.addresses.error())));
        // The duration is reported even for an unresolved name, so the gauges show how long it
        // took.
        facts.durationSeconds = secondsSince(start);
        return loggedAnswer(log, probeAnswer(unresolvedProbeText(lookup.addresses.error(), facts), false));
    }
    // Reorders by the plan's preferred family; firstAllowed then takes the first address --allow
    // admits, and none admitted is a 403.
    preferFamily(*lookup.addresses, plan->preferredFamily);
    const auto to = firstAllowed(exporter.allowed, plan->targetText, *lookup.addresses);
    if (!to) return refusal(403, to.error());
    facts.address = *to;
    // Bytes per datagram depend on the chosen address, so the limits are checked only after it is
    // picked.
    const ProbeSends sends{static_cast<std::uint64_t>(plan->count),
                           datagramBytes(static_cast<std::size_t>(plan->size), *to), plan->interval.count()};
    if (const auto fits = fitsSendLimits(sends, modules->limits); !fits) return refusal(400, fits.error());
    // Taken only after every 4xx check, so refused requests never hold a place; it is kept until
    // this function returns.
    const ProbeSlot slot(exporter);
    // For example, with maxProbes 1 the text reads "1 probe is running, the most at once".
    if (!slot.taken())
        return refusal(503, std::to_string(exporter.maxProbes) + (exporter.maxProbes == 1 ? " probe is" : " probes are") +
                                " running, the most at once (--max-probes)");
    // Set on every probe, so a reload's new bytesPerSecond applies from the next probe on.
    exporter.sendBudget->setLimit(modules->limits.bytesPerSecond);
    // The share is held as a local until this function returns; refused, it ends as a 503.
    const auto share = exporter.sendBudget->take(bytesInASecond(sends));
    if (!share) return refusal(503, share.error());

    std::string addresses;
    for (const Endpoint& address : *lookup.addresses) addresses += (addresses.empty() ? "" : ", ") + ipText(address);
    logLine(log, printableHost(plan->target.host) + " resolved to " + addresses + "; probing " + endpointText(*to));
    RunPlan run = runPlanOf(*plan, *to);
    // What the lookup took is the run's less: the answer still comes within the scrape's time.
    const std::int64_t left = deadline - clockNanos(CLOCK_MONOTONIC);
    // Kept at 1 ns or more even when the lookup used up the budget.
    if (longestProbeTime(*plan).count() > left) run.deadline = std::max<std::int64_t>(left, 1);
    const auto result = runProbes(run, loggedEvents(log, run), leaving);
    // A run that could not start at all is a server error, not a failed probe.
    if (!result) return refusal(500, failureText(result.error()));
    // Checked after the run, so a client that left mid-run gets nothing though a result exists.
    if (leaving.asked()) return clientLeft();
    const RunSummary summary = summarizeRun(run, *result, {});
    facts.durationSeconds = secondsSince(start);
    logSummary(log, summary);
    // The one target's success; a summary with no targets counts as failed.
    const bool succeeded = !summary.targets.empty() && summary.targets.front().success;
    return loggedAnswer(log, probeAnswer(probeGaugesText(summary, facts), succeeded));
}

std::string exporterMetrics(Exporter& exporter) {
    // Read from the modules in force now, so the page shows a reload's limits at once.
    const SendLimits limits = modulesNow(exporter.modules)->limits;
    std::string text;
    // Process figures are left out when they cannot be read.
    if (const auto figures = readProcessFigures()) text += processMetricsText(*figures);
    text +=
        "# HELP ramblet_ping_build_info The version of ramblet-ping serving, as its label.\n"
        "# TYPE ramblet_ping_build_info gauge\n"
        "ramblet_ping_build_info{version=\"" + escapeLabelValue(RAMBLET_VERSION) + "\"} 1\n";
    text +=
        "# HELP ramblet_ping_exporter_requests_total HTTP requests answered, by outcome.\n"
        "# TYPE ramblet_ping_exporter_requests_total counter\n";
    // Every outcome is printed, zeros included, so each series exists from the first scrape.
    for (std::size_t i = 0; i < outcomeNames.size(); ++i)
        text += "ramblet_ping_exporter_requests_total{outcome=\"" + std::string(outcomeNames[i]) + "\"} " +
                std::to_string(exporter.requests[i].load()) + "\n";
    text +=
        "# HELP ramblet_ping_exporter_probes_in_flight Probes running now.\n"
        "# TYPE ramblet_ping_exporter_probes_in_flight gauge\n"
        "ramblet_ping_exporter_probes_in_flight " + std::to_string(exporter.probesInFlight.load()) + "\n"
        "# HELP ramblet_ping_exporter_max_probes The most probes run at once (--max-probes).\n"
        "# TYPE ramblet_ping_exporter_max_probes gauge\n"
        "ramblet_ping_exporter_max_probes " + std::to_string(exporter.maxProbes) + "\n"
        "# HELP ramblet_ping_exporter_send_bytes_per_second The most the probes running may send in a second, IP and UDP headers counted.\n"
        "# TYPE ramblet_ping_exporter_send_bytes_per_second gauge\n"
        "ramblet_ping_exporter_send_bytes_per_second " + std::to_string(exporter.sendBudget->taken()) + "\n"
        "# HELP ramblet_ping_exporter_max_send_bytes_per_second The most every probe together may send in a second.\n"
        "# TYPE ramblet_ping_exporter_max_send_bytes_per_second gauge\n"
        "ramblet_ping_exporter_max_send_bytes_per_second " + std::to_string(limits.bytesPerSecond) + "\n"
        "# HELP ramblet_ping_exporter_max_probe_bytes The most one probe may send.\n"
        "# TYPE ramblet_ping_exporter_max_probe_bytes gauge\n"
        "ramblet_ping_exporter_max_probe_bytes " + std::to_string(limits.probeBytes) + "\n";
    return text;
}

// The path is the target up to '?', and no '?' leaves an empty query. For example,
// "/probe?target=a" gives the path "/probe" and the query "target=a".
HttpAnswer answer(Exporter& exporter, const HttpRequest& request) {
    const std::string_view target = request.target;
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
    // A prober answers /probe only when --allow says what it may probe besides its own targets.
    const bool probeAnswered = !exporter.prober || !exporter.allowed.empty();
    if (path == "/probe" && probeAnswered) return answerProbe(exporter, request, query);
    if (path == "/metrics")
        return metricsAnswer(exporterMetrics(exporter) + (exporter.prober ? proberMetricsText(*exporter.prober) : ""));
    // The hint names only the paths this endpoint serves.
    if (!probeAnswered) return refusal(404, "nothing here: GET /metrics (/probe needs --allow)");
    return refusal(404, "nothing here: GET /probe?target=HOST[:PORT] or /metrics");
}

void say(const std::string& line) { writeAll(STDERR_FILENO, "ramblet-ping: " + line + "\n"); }

// For example, 1 gives "probing 1 target until stopped".
std::string proberLine(const Prober& prober) {
    const std::size_t targets = proberTargetCount(prober);
    return "probing " + std::to_string(targets) + (targets == 1 ? " target" : " targets") + " until stopped";
}

}  // namespace

// The order is settings, listener, modules, signals, prober, reload watcher, banner, refusal log,
// then serving until stopped. Afterwards the prober is stopped and the watcher joined.
int runExporter(const EndpointSettings& settings) {
    const auto exporter = std::make_shared<Exporter>();
    exporter->maxProbes = settings.maxProbes;
    exporter->sendBudget.emplace(settings.sendLimits.bytesPerSecond);
    for (const std::string& text : settings.allow) {
        const auto prefix = parseAllowedPrefix(text);
        // The comma operator says the error, then returns exitError.
        if (!prefix) return say(prefix.error()), exitError;
        exporter->allowed.push_back(*prefix);
    }
    const auto at = parseListenAddress(settings.listen);
    if (!at) return say(at.error()), exitError;
    auto listener = openListener(*at);
    // ":PORT" on a system without IPv6: every IPv4 address then.
    if (!listener && settings.listen.starts_with(':')) {
        if (auto ipv4Only = openListener(ipv4Endpoint(in_addr{htonl(INADDR_ANY)}, portOf(*at)))) listener = std::move(ipv4Only);
    }
    if (!listener) return say("cannot listen on " + settings.listen + ": " + listener.error()), exitError;
    // The configured modules or the built-in ones, each with the send limits from settings.
    replaceModules(exporter->modules,
                   {settings.modules.empty() ? builtInConfig().modules : settings.modules, settings.sendLimits});
    catchInterrupt();
    catchTermination();
    // SIGHUP reads a prober's targets again; an endpoint without them has nothing to read, and
    // goes on (a service manager's reload must not end it).
    catchReloadRequest();
    if (settings.prober) {
        auto started = startProber(*settings.prober);
        if (!started) return say(started.error()), exitError;
        exporter->prober = std::move(*started);
    }
    // Joined only after serveHttp returns, below.
    std::thread reloads = watchReloads(exporter->modules, settings.configFile, say);
    const Prober* prober = exporter->prober.get();
    const std::string where = endpointText(boundAddress(listener->get()));
    if (settings.configFile)
        say("modules from " + printableHost(*settings.configFile) + ": " + configText(*modulesNow(exporter->modules)));
    // A prober without --allow serves only /metrics, so the banner says nothing of /probe limits.
    if (prober && exporter->allowed.empty())
        say("probe endpoint on " + where + " (/metrics): " + proberLine(*prober));
    else
        say("probe endpoint on " + where + " (/probe, /metrics), at most " + std::to_string(exporter->maxProbes) +
            " probes at once, sending at most " + std::to_string(settings.sendLimits.probeBytes) + " bytes each and " +
            std::to_string(settings.sendLimits.bytesPerSecond) + " a second together; " +
            (exporter->allowed.empty() ? "no --allow given: every target is refused"
                                       : "probing only " + allowedListText(exporter->allowed)) +
            (prober ? "; " + proberLine(*prober) : ""));
    // Must exist before any handler runs, since `answered` dereferences it.
    exporter->refusals.emplace(say, refusalLinesPerSecond);
    HttpHandlers handlers;
    // Capturing the shared_ptr keeps the Exporter alive as long as any copy of the handler.
    handlers.answer = [exporter](const HttpRequest& request) { return answer(*exporter, request); };
    handlers.answered = [exporter](const HttpExchange& exchange) {
        // Every exchange is counted by outcome. Only statuses from 400 up reach the rate-limited
        // log, so a client that left (status 0) is counted but not logged.
        ++exporter->requests[static_cast<std::size_t>(outcomeOf(exchange.answer))];
        if (exchange.answer.status >= 400) exporter->refusals->note(refusalLine(exchange));
    };
    HttpLimits limits;
    // For example, 64 probes allow 72 connections, leaving room for /metrics when every probe
    // place is taken.
    limits.connections = static_cast<int>(exporter->maxProbes) + connectionsBesideProbes;
    // Probes stop at once when asked to; what remains is their last read of the socket.
    serveHttp(listener->get(), limits, std::move(handlers), std::chrono::milliseconds(800));
    // The prober stops only after serving ends, so its metrics stay available to the last request.
    if (exporter->prober) stopProber(*exporter->prober);
    reloads.join();
    say("probe endpoint on " + where + " stopped");
    return exitAnswered;
}

}  // namespace ramblet
