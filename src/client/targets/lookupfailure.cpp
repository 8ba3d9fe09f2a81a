// SPDX-License-Identifier: MIT
#include "lookupfailure.hpp"

#include <netdb.h>

namespace ramblet {

std::string_view lookupFailureName(LookupFailure why) {
    switch (why) {
        case LookupFailure::noSuchName: return "no_such_name";
        case LookupFailure::noAddress: return "no_address";
        case LookupFailure::timedOut: return "timeout";
        case LookupFailure::failed: return "lookup_failed";
    }
    return "lookup_failed";
}

LookupFailure lookupFailureOfGai(int code) {
    switch (code) {
        case EAI_NONAME: return LookupFailure::noSuchName;
        // The name exists but has no address (of the family asked).
        case EAI_NODATA:
        case EAI_ADDRFAMILY: return LookupFailure::noAddress;
        // The resolver got no answer, or only SERVFAIL and the like: it may work next time.
        case EAI_AGAIN: return LookupFailure::timedOut;
        default: return LookupFailure::failed;
    }
}

}  // namespace ramblet
