// SPDX-License-Identifier: MIT
// The probe endpoint's two inputs from outside: the operator's file of modules, and a scrape's
// /probe query planned through its modules. The input is FILE, a NUL, QUERY, and optionally a NUL
// and the scrape's timeout header. A file taken gives modules of unique names, every value in its
// range, a description that does not change and that, written back as a file, gives the same
// modules again; a file refused says why in one line that starts with the file's name and the line
// it is about, a line the file has. A query taken is planned through the module it names (or the
// default one): the plan's values are in range, what the module fixes is the module's, what the
// request changes is what it asked for, and the plan is held to the time and send limits exactly
// as its figures say; every refusal is one line.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzinput.hpp"
#include "limits.hpp"
#include "moduleconfig.hpp"
#include "netaddr.hpp"
#include "probe.hpp"
#include "probemodules.hpp"
#include "proberequest.hpp"
#include "sendbudget.hpp"
#include "udpsizes.hpp"

namespace {

using fuzz::require;
using namespace ramblet;
using std::chrono::nanoseconds;

constexpr std::string_view fileName = "modules.yml";

bool oneLine(std::string_view text) {
    return !text.empty() && text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos;
}

// Every value within the range a file or a query may give it.
void requireInRange(const ProbePlan& values) {
    require(values.count >= 1 && values.count <= mostProbeCount);
    require(values.interval >= leastProbeInterval && values.interval <= mostProbeInterval);
    require(values.wait >= leastProbeWait && values.wait <= mostProbeWait);
    require(values.size >= static_cast<std::int64_t>(probeHeaderSize) && values.size <= maxPayloadIPv4);
    require(values.flows >= 1 && values.flows <= mostFlows);
    if (values.tos) require(*values.tos >= 0 && *values.tos <= 255);
    if (values.ttl) require(*values.ttl >= 1 && *values.ttl <= 255);
    if (values.sourcePort)
        require(*values.sourcePort >= leastModuleSourcePort && *values.sourcePort + values.flows - 1 <= 65535);
    require(values.conditions.maxLoss >= 0 && values.conditions.maxLoss <= 1);  // a NaN fails both
    if (values.conditions.maxRoundTrip)
        require(*values.conditions.maxRoundTrip >= leastMaxRoundTrip && *values.conditions.maxRoundTrip <= mostProbeWait);
    require(oneLine(probeValuesText(values)));
}

// The values a module holds that no request changes.
bool sameFixedValues(const ProbePlan& a, const ProbePlan& b) {
    return a.tos == b.tos && a.ttl == b.ttl && a.preferredFamily == b.preferredFamily && a.sourcePort == b.sourcePort &&
           a.conditions.maxLoss == b.conditions.maxLoss && a.conditions.maxRoundTrip == b.conditions.maxRoundTrip;
}

bool sameValues(const ProbePlan& a, const ProbePlan& b) {
    return a.count == b.count && a.interval == b.interval && a.wait == b.wait && a.size == b.size && a.flows == b.flows &&
           sameFixedValues(a, b);
}

// The one of overridableKeys' values `key` names, as a number to compare.
std::int64_t overridableValue(const ProbePlan& values, std::string_view key) {
    if (key == "count") return values.count;
    if (key == "interval") return values.interval.count();
    if (key == "wait") return values.wait.count();
    if (key == "size") return values.size;
    return values.flows;
}

// A refusal from the file: "modules.yml: why" or "modules.yml:LINE: why", the line one the text has.
void checkFileRefusal(std::string_view reason, std::string_view text) {
    require(oneLine(reason));
    require(reason.starts_with(fileName) && reason.size() > fileName.size() + 1 && reason[fileName.size()] == ':');
    const std::string_view rest = reason.substr(fileName.size() + 1);
    if (rest.front() == ' ') return;
    std::size_t digits = 0;
    std::int64_t line = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
        line = line * 10 + (rest[digits++] - '0');
    require(digits > 0 && rest.substr(digits).starts_with(": "));
    const auto lines = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    require(line >= 1 && line <= lines);
}

// The modules written back as a file, from their descriptions: names kept when YAML can carry them
// as they are, else "default" kept and the others numbered.
std::string fileOf(const ModuleConfig& config, bool keepNames) {
    std::string file = "modules:\n";
    for (std::size_t i = 0; i < config.modules.size(); ++i) {
        const ProbeModule& module = config.modules[i];
        const std::string name = keepNames || module.name == "default" ? module.name : "m" + std::to_string(i);
        file += "  \"" + name + "\":\n";
        const std::string values = probeValuesText(module.values);
        for (std::size_t start = 0; start < values.size();) {
            const std::size_t end = std::min(values.find(' ', start), values.size());
            const std::string_view pair = std::string_view(values).substr(start, end - start);
            const std::size_t equals = pair.find('=');
            require(equals != std::string_view::npos);
            file += "    " + std::string(pair.substr(0, equals)) + ": \"" + std::string(pair.substr(equals + 1)) + "\"\n";
            start = end + 1;
        }
        const std::string overrides = overridesText(module);
        file += "    overrides: [" + (overrides == "none" ? std::string() : overrides) + "]\n";
    }
    file += "limits:\n  probe_bytes: " + std::to_string(config.limits.probeBytes) +
            "\n  bytes_per_second: " + std::to_string(config.limits.bytesPerSecond) + "\n";
    return file;
}

bool plainName(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

void checkConfig(const ModuleConfig& config, std::string_view text) {
    require(!config.modules.empty());
    require(config.limits.probeBytes >= 1 && config.limits.probeBytes <= 1'000'000'000'000);
    require(config.limits.bytesPerSecond >= 1 && config.limits.bytesPerSecond <= 1'000'000'000'000);
    bool plainNames = true;
    for (std::size_t i = 0; i < config.modules.size(); ++i) {
        const ProbeModule& module = config.modules[i];
        require(!module.name.empty() && module.values.module == module.name);
        require(module.overrides <= everyOverride);
        requireInRange(module.values);
        require(oneLine(overridesText(module)));
        for (std::size_t j = 0; j < i; ++j) require(config.modules[j].name != module.name);
        plainNames = plainNames && plainName(module.name);
    }
    const std::string described = configText(config);
    require(oneLine(described) && configText(config) == described);

    // The same text read again gives the same modules.
    const auto again = parseModuleConfig(text, fileName);
    require(again && configText(*again) == described && again->modules.size() == config.modules.size());
    for (std::size_t i = 0; i < config.modules.size(); ++i)
        require(sameValues(again->modules[i].values, config.modules[i].values));

    // What the modules say of themselves, written as a file, gives them back.
    const std::string rebuilt = fileOf(config, plainNames);
    const auto back = parseModuleConfig(rebuilt, fileName);
    require(back.has_value());
    require(back->modules.size() == config.modules.size());
    require(back->limits.probeBytes == config.limits.probeBytes && back->limits.bytesPerSecond == config.limits.bytesPerSecond);
    for (std::size_t i = 0; i < config.modules.size(); ++i) {
        require(sameValues(back->modules[i].values, config.modules[i].values));
        require(back->modules[i].overrides == config.modules[i].overrides);
        require(probeValuesText(back->modules[i].values) == probeValuesText(config.modules[i].values));
    }
    require(&defaultModuleOf(back->modules) - back->modules.data() ==
            &defaultModuleOf(config.modules) - config.modules.data());
    if (plainNames) require(configText(*back) == described);
}

// The plan held to the scrape's time and to what probes may send, as its own figures say.
void checkLimits(const ProbePlan& plan, const SendLimits& limits, std::optional<std::string_view> header) {
    const nanoseconds longest = longestProbeTime(plan);
    require(longest == plan.interval * plan.count + plan.wait && longest > nanoseconds(0));
    const auto budget = probeTimeBudget(header);
    if (!budget) {
        require(header && oneLine(budget.error()));
    } else {
        require(*budget >= nanoseconds(0) && *budget <= mostScrapeTimeout);
        const auto fits = fitsTimeBudget(plan, *budget);
        require(fits.has_value() == (longest <= *budget));
        if (!fits) require(oneLine(fits.error()));
    }

    in6_addr six{};
    require(::inet_pton(AF_INET6, "2001:db8::1", &six) == 1);
    const Endpoint to[] = {ipv4Endpoint(in_addr{htonl(INADDR_LOOPBACK)}, 9596), ipv6Endpoint(six, 9596),
                           ipv6Endpoint(ipv4Mapped(in_addr{htonl(INADDR_LOOPBACK)}), 9596)};
    for (const Endpoint& address : to) {
        const std::uint64_t each = datagramBytes(static_cast<std::size_t>(plan.size), address);
        const bool overIPv6 = &address == &to[1];
        require(each == static_cast<std::uint64_t>(plan.size + udpHeaderSize + (overIPv6 ? ipv6HeaderSize : ipv4HeaderSize)));
        const ProbeSends sends{static_cast<std::uint64_t>(plan.count), each, plan.interval.count()};
        const std::uint64_t all = probeBytes(sends);
        const std::uint64_t inASecond = bytesInASecond(sends);
        require(all == static_cast<std::uint64_t>(plan.count) * each);
        // The first datagram goes at once; those within the second are the count's at most.
        require(inASecond >= each && inASecond <= all && inASecond % each == 0);
        const std::uint64_t sentWithinASecond = inASecond / each;
        require(sentWithinASecond == static_cast<std::uint64_t>(plan.count) ||
                static_cast<std::int64_t>(sentWithinASecond) * plan.interval.count() >= 1'000'000'000);
        require(static_cast<std::int64_t>(sentWithinASecond - 1) * plan.interval.count() < 1'000'000'000);
        const auto fits = fitsSendLimits(sends, limits);
        require(fits.has_value() == (all <= limits.probeBytes && inASecond <= limits.bytesPerSecond));
        if (!fits) require(oneLine(fits.error()));
    }
}

void checkQuery(std::span<const ProbeModule> modules, const SendLimits& limits, std::string_view query,
                std::optional<std::string_view> header) {
    const auto request = parseProbeQuery(query);
    if (!request) {
        require(oneLine(request.error()));
        return;
    }
    require(!request->targetText.empty() && !request->target.host.empty());
    require(request->changes.size() <= overridableKeys.size());

    // What the plan must be: the module named (or the default one), what it fixes kept, what the
    // request changes set as it asks.
    const ProbeModule* module = request->module ? nullptr : &defaultModuleOf(modules);
    for (const ProbeModule& each : modules)
        if (request->module && each.name == *request->module) module = &each;
    bool allowed = module != nullptr;
    ProbePlan expected = module ? module->values : ProbePlan{};
    for (const auto& [key, text] : request->changes) {
        require(std::find(overridableKeys.begin(), overridableKeys.end(), key) != overridableKeys.end());
        allowed = allowed && allowsOverride(*module, key) && setModuleValue(expected, key, text).has_value();
    }
    allowed = allowed && checkModuleValues(expected).has_value();

    const auto plan = planProbe(modules, *request);
    require(plan.has_value() == allowed);
    if (!plan) {
        require(oneLine(plan.error()));
        return;
    }
    require(plan->module == module->name && plan->debug == request->debug);
    require(plan->target.host == request->target.host && plan->target.port == request->target.port &&
            plan->targetText == request->targetText);
    requireInRange(*plan);
    require(sameValues(*plan, expected));
    require(sameFixedValues(*plan, module->values));
    for (const std::string_view key : overridableKeys) {
        const bool changed = std::any_of(request->changes.begin(), request->changes.end(),
                                         [&](const auto& change) { return change.first == key; });
        if (!changed || !allowsOverride(*module, key))
            require(overridableValue(*plan, key) == overridableValue(module->values, key));
    }
    checkLimits(*plan, limits, header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t fileEnd = std::min(input.find('\0'), input.size());
    const std::string_view file = input.substr(0, fileEnd);
    const std::string_view afterFile = fileEnd < input.size() ? input.substr(fileEnd + 1) : std::string_view();
    const std::size_t queryEnd = std::min(afterFile.find('\0'), afterFile.size());
    const std::string_view query = afterFile.substr(0, queryEnd);
    const std::optional<std::string_view> header =
        queryEnd < afterFile.size() ? std::optional(afterFile.substr(queryEnd + 1)) : std::nullopt;

    const auto config = parseModuleConfig(file, fileName);
    if (config) {
        checkConfig(*config, file);
    } else {
        checkFileRefusal(config.error(), file);
    }
    const ModuleConfig modules = config ? *config : builtInConfig();
    checkQuery(modules.modules, modules.limits, query, header);
    return 0;
}
