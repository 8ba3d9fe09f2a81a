// SPDX-License-Identifier: MIT
// Arbitrary argument vectors (NUL-separated), through both programs' argument walks, the number
// and duration grammars and the quoting.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "duration.hpp"
#include "flags.hpp"
#include "fuzzinput.hpp"
#include "options.hpp"
#include "numbers.hpp"
#include "pingargs.hpp"
#include "prefixtargets.hpp"
#include "quote.hpp"
#include "targetrange.hpp"

namespace {

using fuzz::require;

// Quoted text is one printable line: no control bytes, whole UTF-8 sequences only.
void checkQuoted(std::string_view quoted) {
    require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    for (std::size_t i = 0; i < quoted.size();) {
        const auto c = static_cast<unsigned char>(quoted[i]);
        require(c >= 0x20 && c != 0x7f);
        std::size_t width = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
        require(c < 0x80 || c >= 0xc2);
        require(i + width <= quoted.size());
        for (std::size_t k = 1; k < width; ++k) require((static_cast<unsigned char>(quoted[i + k]) & 0xc0) == 0x80);
        i += width;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> args;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        args.push_back(input.substr(start, end - start));
        start = end + 1;
    }

    const auto parsed = ramblet::parseFlags(args);
    // Every error is one of the parser's messages (a name is shown as given, even with a newline).
    if (!parsed && !parsed.error().help) {
        const std::string& message = parsed.error().message;
        bool known = false;
        for (const std::string_view prefix : {"flag provided but not defined: -", "bad flag syntax: ", "flag needs an argument: -",
                                              "invalid value \"", "invalid boolean value \""})
            known = known || message.starts_with(prefix);
        require(known);
    }
    for (const std::string_view arg : args) {
        checkQuoted(ramblet::quote(arg));
        if (const auto value = ramblet::parseInt64(arg)) {
            const auto again = ramblet::parseInt64(std::to_string(*value));
            require(again && *again == *value);
        }
        if (const auto duration = ramblet::parseDuration(arg)) {
            require(duration->count() >= 0);
            const auto again = ramblet::parseDuration(ramblet::durationText(*duration));
            require(again && *again == *duration);
        }
    }
    const auto ping = ramblet::parsePingArgs(args);
    // A check of a file of modules is that alone: nothing else was taken with it.
    if (ping && ping->configCheck) {
        require(!ping->configCheck->empty() && !ping->serve && ping->targets.empty() && ping->targetFile.empty() &&
                ping->prefixes.empty() && !ping->config);
        const std::vector<std::string> written = ramblet::argsOf(*ping);
        const auto again = ramblet::parsePingArgs(std::vector<std::string_view>(written.begin(), written.end()));
        require(again.has_value() && again->configCheck == ping->configCheck);
    } else if (ping) {
        // A run has somewhere to send; the endpoint may have targets of its own, probed until stopped.
        const bool listed = !ping->targets.empty() || !ping->targetFile.empty() || !ping->prefixes.empty();
        require(ping->serve || listed);
        require(!ping->config || ping->serve);
        if (ping->serve && listed) require(ping->count == 0 && ping->deadline.count() == 0 && !ping->fresh);
        require(!ping->serve || (!ping->mtu && !ping->flood && !ping->preload));
        for (const ramblet::PingTarget& target : ping->targets) require(!target.host.empty() && target.port != 0);
        require(ping->rate >= 1 && ping->rate <= ramblet::mostFleetRate);
        require(ping->flows >= 1 && ping->flows <= ramblet::mostFlows && !(ping->fresh && ping->flows > 1));
        // A prefix or a range that was taken names at most the most addresses, and reads back as itself.
        for (const std::string& text : ping->prefixes) {
            if (text.find('/') != std::string::npos) {
                const auto prefix = ramblet::parseTargetPrefix(text);
                require(prefix.has_value() && ramblet::prefixAddressCount(*prefix) <= ramblet::mostPrefixAddresses);
                require(ramblet::prefixText(*prefix) == text);
            } else {
                const auto range = ramblet::parseTargetRangeText(text);
                require(range.has_value() && ramblet::rangeAddressCount(*range) >= 1 &&
                        ramblet::rangeAddressCount(*range) <= ramblet::mostPrefixAddresses);
                require(ramblet::rangeText(*range) == text);
            }
        }
        // What only one target and flow can do is never asked of several.
        require(!ramblet::isFleetRun(*ping) || (!ping->mtu && !ping->flood && !ping->preload));
        require(ping->size >= 24 && ping->size <= ramblet::maxPayloadIPv6 && ping->wait.count() > 0);
        require(ping->preload >= 0 && ping->preload <= 65536);
        // fping's counts stand alone, and its lists of names are text.
        require(ping->vcount >= 0 && ping->vcount <= ramblet::mostVcount && !(ping->vcount && ping->count));
        require(!ping->retry || (*ping->retry >= 0 && *ping->retry <= ramblet::mostRetries && !ping->count && !ping->vcount));
        require(!(ping->alive || ping->unreach) || ping->format == ramblet::OutputFormat::text);
        require(!ping->ttl || (*ping->ttl >= 1 && *ping->ttl <= 255));
        require(!ping->tos || (*ping->tos >= 0 && *ping->tos <= 255));
        require(!ping->sourcePort || *ping->sourcePort >= 1);
        require(ping->source.empty() || ramblet::sourceKind(ping->source) != ramblet::SourceKind::invalid);
        for (const auto duration : {ping->interval, ping->wait, ping->deadline})
            require(duration.count() >= 0 && duration <= ramblet::longestDuration);
        // What was accepted, written out again, reads back as the same settings.
        const std::vector<std::string> written = ramblet::argsOf(*ping);
        const std::vector<std::string_view> rewritten(written.begin(), written.end());
        const auto again = ramblet::parsePingArgs(rewritten);
        require(again.has_value());
        require(again->count == ping->count && again->interval == ping->interval && again->wait == ping->wait &&
                again->deadline == ping->deadline && again->size == ping->size && again->quiet == ping->quiet &&
                again->format == ping->format && again->mtu == ping->mtu && again->ipv4Only == ping->ipv4Only &&
                again->ipv6Only == ping->ipv6Only && again->timestamps == ping->timestamps &&
                again->reportUnanswered == ping->reportUnanswered && again->flood == ping->flood &&
                again->preload == ping->preload && again->source == ping->source && again->ttl == ping->ttl &&
                again->tos == ping->tos && again->sourcePort == ping->sourcePort &&
                again->targetFile == ping->targetFile && again->prefixes == ping->prefixes &&
                again->allAddresses == ping->allAddresses && again->rate == ping->rate && again->flows == ping->flows &&
                again->fresh == ping->fresh && again->targets.size() == ping->targets.size() &&
                again->serve == ping->serve && again->allow == ping->allow && again->maxProbes == ping->maxProbes &&
                again->config == ping->config && again->outputFile == ping->outputFile &&
                again->alive == ping->alive && again->unreach == ping->unreach && again->vcount == ping->vcount &&
                again->retry == ping->retry);
        for (std::size_t i = 0; i < ping->targets.size(); ++i)
            require(again->targets[i].host == ping->targets[i].host && again->targets[i].port == ping->targets[i].port);
    } else if (ping.error().kind == ramblet::ArgsStop::Kind::usage) {
        // One line, and no byte of it a control character: the arguments cannot draw on the terminal.
        const std::string& message = ping.error().message;
        require(!message.empty());
        for (const char c : message) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    return 0;
}
