// SPDX-License-Identifier: MIT
#include "fpinglines.hpp"

#include <algorithm>
#include <unordered_map>

#include "netaddr.hpp"
#include "pingreport.hpp"
#include "quote.hpp"

namespace ramblet {

std::vector<std::string> listedNames(const std::vector<RunTarget>& targets) {
    std::unordered_map<std::string, std::size_t> typedAlike;
    for (const RunTarget& target : targets) ++typedAlike[target.typed];
    std::vector<std::string> names;
    names.reserve(targets.size());
    for (const RunTarget& target : targets) {
        std::string name = printableHost(target.typed);
        if (typedAlike[target.typed] > 1) name += " (" + endpointText(target.peer) + ")";
        names.push_back(std::move(name));
    }
    return names;
}

std::string reachLines(const std::vector<std::string>& names, const std::vector<bool>& answered, bool alive,
                       bool unreach) {
    std::string text;
    // Stops at the shorter of the two vectors. Each name is kept when the flag for its outcome is
    // set, so with both flags set every name is listed, and with both clear none is.
    for (std::size_t i = 0; i < names.size() && i < answered.size(); ++i)
        if (answered[i] ? alive : unreach) text += names[i] + "\n";
    return text;
}

std::string vcountLines(const std::vector<std::string>& names, const std::vector<std::vector<std::int64_t>>& roundTrips) {
    std::size_t width = 0;
    // The longest name sets the width so the colons line up: names "a" and "host" give "a    :"
    // and "host :".
    for (const std::string& name : names) width = std::max(width, name.size());
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < roundTrips.size(); ++i) {
        std::string line = names[i];
        line.resize(width, ' ');
        line += " :";
        for (const std::int64_t nanos : roundTrips[i])
            line += nanos == noRoundTrip ? std::string(" -") : " " + millisText(static_cast<double>(nanos));
        text += line + "\n";
    }
    return text;
}

}  // namespace ramblet
