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
#include "netaddr.hpp"
#include "probegauges.hpp"
#include "probelog.hpp"
#include "probeloop.hpp"
#include "probemodules.hpp"
#include "prober.hpp"
#include "proberequest.hpp"
#include "quote.hpp"
#include "reloadrequest.hpp"
#include "resolve.hpp"
#include "summary.hpp"
#include "writeall.hpp"

namespace ramblet {

namespace {

constexpr std::string_view metricsType = "text/plain; version=0.0.4; charset=utf-8";

// How a request ended, as /metrics counts it.
enum class Outcome { ok, badRequest, forbidden, notFound, methodNotAllowed, timeout, tooLarge, busy, error };
constexpr std::array<std::string_view, 9> outcomeNames = {"ok",      "bad_request", "forbidden", "not_found", "method_not_allowed",
                                                          "timeout", "too_large",   "busy",      "error"};

Outcome outcomeOf(unsigned status) {
    switch (status) {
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

struct Exporter {
    std::vector<AllowedPrefix> allowed;
    std::int64_t maxProbes = 64;
    std::atomic<std::int64_t> probesInFlight = 0;
    std::array<std::atomic<std::uint64_t>, outcomeNames.size()> requests{};
    std::shared_ptr<Prober> prober;  // the targets probed until stopped, when there are
    ModuleStore modules;
};

// A probe's place among those running at once, given back when it goes.
class ProbeSlot {
public:
    explicit ProbeSlot(Exporter& exporter) : exporter_(exporter) {
        taken_ = ++exporter_.probesInFlight <= exporter_.maxProbes;
        if (!taken_) --exporter_.probesInFlight;
    }
    ProbeSlot(const ProbeSlot&) = delete;
    ProbeSlot& operator=(const ProbeSlot&) = delete;
    ~ProbeSlot() {
        if (taken_) --exporter_.probesInFlight;
    }
    bool taken() const { return taken_; }

private:
    Exporter& exporter_;
    bool taken_ = false;
};

std::string allowedText(const std::vector<AllowedPrefix>& allowed) {
    std::string text;
    for (const AllowedPrefix& prefix : allowed) text += (text.empty() ? "" : ", ") + ipPrefixText(prefix);
    return text;
}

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

// GET /probe?QUERY: checked, resolved, checked against --allow, then run on this thread.
HttpAnswer answerProbe(Exporter& exporter, std::string_view query, const std::optional<std::string>& scrapeTimeout) {
    const std::int64_t start = clockNanos(CLOCK_MONOTONIC);
    // Those in force now, kept to the probe's end whatever a reload brings meanwhile.
    const std::shared_ptr<const ModuleConfig> modules = modulesNow(exporter.modules);
    const auto request = parseProbeQuery(query);
    if (!request) return refusal(400, request.error());
    const auto plan = planProbe(modules->modules, *request);
    if (!plan) return refusal(400, plan.error());
    const auto budget = probeTimeBudget(scrapeTimeout ? std::optional<std::string_view>(*scrapeTimeout) : std::nullopt);
    if (!budget) return refusal(400, budget.error());
    if (const auto fits = fitsTimeBudget(*plan, *budget); !fits) return refusal(400, fits.error());
    const ProbeSlot slot(exporter);
    if (!slot.taken())
        return refusal(503, std::to_string(exporter.maxProbes) + " probes are running, the most at once (--max-probes)");

    // A name that does not resolve is a failed probe, as a scrape reports it, not a refusal.
    const std::int64_t lookupStart = clockNanos(CLOCK_MONOTONIC);
    auto resolved = resolveHost(plan->target.host, plan->target.port, AF_UNSPEC);
    ProbeFacts facts;
    facts.dnsLookupSeconds = secondsSince(lookupStart);
    ProbeLog log{plan->debug, {}};
    logLine(log, planLogLine(*plan));
    if (!resolved) {
        logLine(log, "cannot resolve " + printableHost(plan->target.host) + ": " + resolved.error().reason);
        facts.durationSeconds = secondsSince(start);
        return loggedAnswer(log, metricsAnswer(unresolvedProbeText(resolved.error().failure, facts)));
    }
    preferFamily(*resolved, plan->preferredFamily);
    const Endpoint* to = nullptr;
    std::string addresses;
    for (const Endpoint& address : *resolved) {
        addresses += (addresses.empty() ? "" : ", ") + ipText(address);
        if (!to && isAllowed(exporter.allowed, address)) to = &address;
    }
    if (!to) {
        if (exporter.allowed.empty()) return refusal(403, "no --allow was given: every target is refused");
        return refusal(403, "target " + plan->targetText + " (" + addresses + ") is outside --allow (" +
                                allowedText(exporter.allowed) + ")");
    }

    logLine(log, printableHost(plan->target.host) + " resolved to " + addresses + "; probing " + endpointText(*to));
    const RunPlan run = runPlanOf(*plan, *to);
    const auto result = runProbes(run, loggedEvents(log, run));
    if (!result) return refusal(500, failureText(result.error()));
    const RunSummary summary = summarizeRun(run, *result, {});
    facts.address = *to;
    facts.durationSeconds = secondsSince(start);
    logSummary(log, summary);
    return loggedAnswer(log, metricsAnswer(probeGaugesText(summary, facts)));
}

std::string exporterMetrics(const Exporter& exporter) {
    std::string text =
        "# HELP ramblet_ping_exporter_requests_total HTTP requests answered, by outcome.\n"
        "# TYPE ramblet_ping_exporter_requests_total counter\n";
    for (std::size_t i = 0; i < outcomeNames.size(); ++i)
        text += "ramblet_ping_exporter_requests_total{outcome=\"" + std::string(outcomeNames[i]) + "\"} " +
                std::to_string(exporter.requests[i].load()) + "\n";
    text +=
        "# HELP ramblet_ping_exporter_probes_in_flight Probes running now.\n"
        "# TYPE ramblet_ping_exporter_probes_in_flight gauge\n"
        "ramblet_ping_exporter_probes_in_flight " + std::to_string(exporter.probesInFlight.load()) + "\n"
        "# HELP ramblet_ping_exporter_max_probes The most probes run at once (--max-probes).\n"
        "# TYPE ramblet_ping_exporter_max_probes gauge\n"
        "ramblet_ping_exporter_max_probes " + std::to_string(exporter.maxProbes) + "\n";
    return text;
}

HttpAnswer answer(Exporter& exporter, const HttpRequest& request) {
    const std::string_view target = request.target;
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
    // A prober answers /probe only when --allow says what it may probe besides its own targets.
    const bool probeAnswered = !exporter.prober || !exporter.allowed.empty();
    if (path == "/probe" && probeAnswered) return answerProbe(exporter, query, request.scrapeTimeout);
    if (path == "/metrics")
        return metricsAnswer(exporterMetrics(exporter) + (exporter.prober ? proberMetricsText(*exporter.prober) : ""));
    if (!probeAnswered) return refusal(404, "nothing here: GET /metrics (/probe needs --allow)");
    return refusal(404, "nothing here: GET /probe?target=HOST[:PORT] or /metrics");
}

void say(const std::string& line) { writeAll(STDERR_FILENO, "ramblet-ping: " + line + "\n"); }

std::string proberLine(const Prober& prober) {
    const std::size_t targets = proberTargetCount(prober);
    return "probing " + std::to_string(targets) + (targets == 1 ? " target" : " targets") + " until stopped";
}

}  // namespace

int runExporter(const EndpointSettings& settings) {
    const auto exporter = std::make_shared<Exporter>();
    exporter->maxProbes = settings.maxProbes;
    for (const std::string& text : settings.allow) {
        const auto prefix = parseAllowedPrefix(text);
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
    std::thread reloads = watchReloads(exporter->modules, settings.configFile, say);
    const Prober* prober = exporter->prober.get();
    const std::string where = endpointText(boundAddress(listener->get()));
    if (settings.configFile)
        say("modules from " + printableHost(*settings.configFile) + ": " + configText(*modulesNow(exporter->modules)));
    if (prober && exporter->allowed.empty())
        say("probe endpoint on " + where + " (/metrics): " + proberLine(*prober));
    else
        say("probe endpoint on " + where + " (/probe, /metrics), at most " + std::to_string(exporter->maxProbes) +
            " probes at once; " +
            (exporter->allowed.empty() ? "no --allow given: every target is refused"
                                       : "probing only " + allowedText(exporter->allowed)) +
            (prober ? "; " + proberLine(*prober) : ""));
    HttpHandlers handlers;
    handlers.answer = [exporter](const HttpRequest& request) { return answer(*exporter, request); };
    handlers.answered = [exporter](unsigned status) { ++exporter->requests[static_cast<std::size_t>(outcomeOf(status))]; };
    // Probes stop at once when asked to; what remains is their last read of the socket.
    serveHttp(listener->get(), HttpLimits{}, std::move(handlers), std::chrono::milliseconds(800));
    if (exporter->prober) stopProber(*exporter->prober);
    reloads.join();
    say("probe endpoint on " + where + " stopped");
    return exitAnswered;
}

}  // namespace ramblet
