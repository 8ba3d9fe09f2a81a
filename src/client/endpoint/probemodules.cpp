// SPDX-License-Identifier: MIT
#include "probemodules.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include "duration.hpp"
#include "limits.hpp"
#include "pingreport.hpp"
#include "quote.hpp"
#include "ranges.hpp"
#include "probe.hpp"
#include "udpsizes.hpp"

namespace ramblet {

namespace {

// Decimal digits only, as a scrape configuration and a file of modules write their numbers; a
// refusal names the range, for whoever reads it in the scrape's error or the check's line.
constexpr RangeWording valueWording{
    .minusIsNumber = false, .showsRange = true, .durationExamples = "such as 100ms or 1.5s"};

// What a field holds: an optional's value, set or not.
template <class T>
struct Held {
    using type = T;
};
// Strips std::optional, so `into` casts to the inner type. For example, a
// std::optional<std::uint8_t> field gets a std::uint8_t, which then sets the optional.
template <class T>
struct Held<std::optional<T>> {
    using type = T;
};

// The parsed value into `field`, in the field's type (its range already checked), or the refusal.
template <class Field, class Parsed>
std::expected<void, std::string> into(Field& field, const std::expected<Parsed, std::string>& parsed) {
    if (!parsed) return std::unexpected(parsed.error());
    // The cast narrows the parser's wider result to the field's type. No value is lost, because
    // the parser has already kept it in range. For example, ttl is read in 1..255 and then cast.
    field = static_cast<typename Held<Field>::type>(*parsed);
    return {};
}

// A share from 0 to 1 in plain decimals: "0", "0.05", "1".
std::expected<double, std::string> shareIn(std::string_view key, std::string_view text) {
    // The digits-and-dot test turns away a sign, an exponent, "inf", "nan" and empty text before
    // from_chars runs. Because no minus sign can pass, only the upper bound needs checking. For
    // example, "." passes the test but fails to parse, and "1.5" is refused as above 1.
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
    if (!plain || error != std::errc() || end != text.data() + text.size())
        return std::unexpected(std::string(key) + ": " + quote(text) + " is not a number (a share from 0 to 1, such as 0.05)");
    if (value > 1) return std::unexpected(std::string(key) + ": " + std::string(text) + " is above 1 (0 to 1)");
    return value;
}

std::expected<FamilyAsked, std::string> familyIn(std::string_view key, std::string_view text) {
    // Only "ip4" and "ip6" are taken. Any other text, the empty one included, is refused.
    if (text == "ip4") return FamilyAsked::ipv4;
    if (text == "ip6") return FamilyAsked::ipv6;
    return std::unexpected(std::string(key) + ": " + quote(text) + " is neither ip4 nor ip6");
}

// Joins the items with ", ". An empty list gives `none` instead.
std::string listText(const std::vector<std::string>& items, std::string_view none) {
    if (items.empty()) return std::string(none);
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// In plain decimals, as shareIn reads them ("0.00001", never "1e-05"), the fewest digits that give
// the share back. Room for the smallest share a double holds: "0.", 323 zeros and 17 digits.
std::string shareText(double share) {
    char digits[350];
    // With fixed format and no precision, to_chars writes the shortest digits that read back to
    // the same double. For example, 0.05 gives "0.05" and 1e-5 gives "0.00001", both of which
    // shareIn accepts.
    const auto end = std::to_chars(digits, digits + sizeof digits, share, std::chars_format::fixed).ptr;
    return std::string(digits, end);
}

std::string namesOf(std::span<const ProbeModule> modules) {
    std::vector<std::string> names;
    for (const ProbeModule& module : modules) names.push_back(printableHost(module.name));
    return listText(names, "none");
}

}  // namespace

// The default module takes the default ProbePlan, and everyOverride sets all five bits, so a
// request may change every overridable key.
ProbeModule defaultModule() { return {"default", ProbePlan{}, everyOverride}; }

// Picks the parser by key. Each numeric key is read with its own range, then stored through
// `into`. A key matched by none of the branches is refused, and the refusal lists moduleKeys.
std::expected<void, std::string> setModuleValue(ProbePlan& values, std::string_view key, std::string_view text) {
    if (key == "count") return into(values.count, wholeNumberIn(key, text, {1, mostProbeCount}, valueWording));
    if (key == "interval")
        return into(values.interval, durationIn(key, text, {leastProbeInterval, mostProbeInterval}, valueWording));
    if (key == "wait") return into(values.wait, durationIn(key, text, {leastProbeWait, mostProbeWait}, valueWording));
    if (key == "size")
        return into(values.size, wholeNumberIn(key, text, {static_cast<std::int64_t>(probeHeaderSize), maxPayloadIPv4},
                                               valueWording));
    if (key == "flows") return into(values.flows, wholeNumberIn(key, text, {1, mostFlows}, valueWording));
    if (key == "tos") return into(values.tos, byteIn(key, text, valueWording));
    if (key == "ttl") return into(values.ttl, wholeNumberIn(key, text, {1, 255}, valueWording));
    if (key == "source_port")
        return into(values.sourcePort, wholeNumberIn(key, text, {leastModuleSourcePort, 65535}, valueWording));
    // The family and the share are set directly once they parse, without `into`.
    if (key == "preferred_ip_family") {
        const auto family = familyIn(key, text);
        if (!family) return std::unexpected(family.error());
        values.preferredFamily = *family;
        return {};
    }
    if (key == "max_loss") {
        const auto share = shareIn(key, text);
        if (!share) return std::unexpected(share.error());
        values.conditions.maxLoss = *share;
        return {};
    }
    if (key == "max_round_trip")
        return into(values.conditions.maxRoundTrip,
                    durationIn(key, text, {leastMaxRoundTrip, mostProbeWait}, valueWording));
    std::string known;
    for (const std::string_view name : moduleKeys) known += (known.empty() ? "" : ", ") + std::string(name);
    return std::unexpected("unknown key " + quote(key) + " (known: " + known + ")");
}

std::expected<void, std::string> checkModuleValues(const ProbePlan& values) {
    // Source ports run from sourcePort up to sourcePort + flows - 1. For example, source_port
    // 65530 with flows 8 reaches 65537 and is refused. planProbe runs this check after the
    // request's changes, because a request may raise flows.
    if (values.sourcePort && *values.sourcePort + values.flows - 1 > 65535)
        return std::unexpected("source_port " + std::to_string(*values.sourcePort) + " with flows " +
                               std::to_string(values.flows) + " goes past port 65535");
    return {};
}

bool allowsOverride(const ProbeModule& module, std::string_view key) {
    // Bit i of `overrides` stands for overridableKeys[i]. For example, 0x05 allows count (bit 0)
    // and wait (bit 2). Keys outside that list are never overridable.
    for (std::size_t i = 0; i < overridableKeys.size(); ++i)
        if (overridableKeys[i] == key) return (module.overrides >> i) & 1;
    return false;
}

const ProbeModule& defaultModuleOf(std::span<const ProbeModule> modules) {
    for (const ProbeModule& module : modules)
        if (module.name == "default") return module;
    // Falling back to the first module requires `modules` to be non-empty.
    return modules.front();
}

std::expected<ProbePlan, std::string> planProbe(std::span<const ProbeModule> modules, const ProbeRequest& request) {
    // Without module=, the default module is used. With module=, the loop keeps the last module of
    // that name.
    const ProbeModule* module = request.module ? nullptr : &defaultModuleOf(modules);
    for (const ProbeModule& each : modules)
        if (request.module && each.name == *request.module) module = &each;
    if (!module) return std::unexpected("unknown module " + quote(*request.module) + " (known: " + namesOf(modules) + ")");
    ProbePlan plan = module->values;
    plan.target = request.target;
    plan.targetText = request.targetText;
    plan.module = module->name;
    plan.debug = request.debug;
    // Changes are applied in the request's order, on a copy of the module's values. Each change is
    // checked against the module's bits before it is parsed.
    for (const auto& [key, text] : request.changes) {
        if (!allowsOverride(*module, key)) {
            std::vector<std::string> fixed;
            for (const std::string_view each : overridableKeys)
                if (!allowsOverride(*module, each)) fixed.emplace_back(each);
            return std::unexpected(key + ": module " + printableHost(module->name) + " fixes " + listText(fixed, "") +
                                   " (a request may change " + overridesText(*module) + ")");
        }
        if (const auto set = setModuleValue(plan, key, text); !set) return std::unexpected(set.error());
    }
    // The source-port check runs once, after every change, so it sees the final source_port and
    // flows together.
    if (const auto together = checkModuleValues(plan); !together) return std::unexpected(together.error());
    return plan;
}

void preferFamily(std::vector<Endpoint>& addresses, FamilyAsked preferred) {
    if (preferred == FamilyAsked::any) return;
    const int family = preferred == FamilyAsked::ipv4 ? AF_INET : AF_INET6;
    // The stable partition keeps the resolver's order within each family. For example, [v6a, v4a,
    // v6b, v4b] with ip4 preferred becomes [v4a, v4b, v6a, v6b].
    std::stable_partition(addresses.begin(), addresses.end(),
                          [family](const Endpoint& address) { return address.family() == family; });
}

std::string probeValuesText(const ProbePlan& values) {
    std::string text = "count=" + std::to_string(values.count) + " interval=" + durationText(values.interval) +
                       " wait=" + durationText(values.wait) + " size=" + std::to_string(values.size) +
                       " flows=" + std::to_string(values.flows);
    if (values.tos) text += " tos=" + markText(static_cast<std::uint8_t>(*values.tos));
    if (values.ttl) text += " ttl=" + std::to_string(*values.ttl);
    if (values.preferredFamily != FamilyAsked::any)
        text += std::string(" preferred_ip_family=") + (values.preferredFamily == FamilyAsked::ipv4 ? "ip4" : "ip6");
    if (values.sourcePort) text += " source_port=" + std::to_string(*values.sourcePort);
    // A max_loss of 1 accepts any loss, so it is left out of the text.
    if (values.conditions.maxLoss < 1) text += " max_loss=" + shareText(values.conditions.maxLoss);
    if (values.conditions.maxRoundTrip) text += " max_round_trip=" + durationText(*values.conditions.maxRoundTrip);
    return text;
}

std::string overridesText(const ProbeModule& module) {
    std::vector<std::string> allowed;
    for (const std::string_view key : overridableKeys)
        if (allowsOverride(module, key)) allowed.emplace_back(key);
    return listText(allowed, "none");
}

std::string moduleNamesText(std::span<const ProbeModule> modules) {
    // Uses the same default choice as planProbe, so the text names the module a bare request
    // really gets.
    return namesOf(modules) + " (without module=: " + printableHost(defaultModuleOf(modules).name) + ")";
}

}  // namespace ramblet
