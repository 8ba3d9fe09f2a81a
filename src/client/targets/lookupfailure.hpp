// SPDX-License-Identifier: MIT
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace ramblet {

// Why a name gave no address to probe, in the few kinds a person acts on differently: the name
// does not exist (noSuchName), it exists but has no address of the family asked (noAddress), the
// lookup got no answer in time or only a temporary failure (timedOut), and anything else (failed).
enum class LookupFailure { noSuchName, noAddress, timedOut, failed };

inline constexpr std::array<LookupFailure, 4> lookupFailures = {LookupFailure::noSuchName, LookupFailure::noAddress,
                                                                LookupFailure::timedOut, LookupFailure::failed};

// "no_such_name", "no_address", "timeout", "lookup_failed": fixed, as metrics labels them.
std::string_view lookupFailureName(LookupFailure why);

// A lookup that gave no address: its kind, and the resolver's words for it.
struct LookupError {
    LookupFailure failure = LookupFailure::failed;
    std::string reason;
};

// The kind of a getaddrinfo() result code (EAI_*) that is not 0.
LookupFailure lookupFailureOfGai(int code);

}  // namespace ramblet
