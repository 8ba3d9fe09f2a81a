// SPDX-License-Identifier: MIT
// Why a name gave no address: getaddrinfo's codes sorted into the kinds metrics label.
#include <gtest/gtest.h>
#include <netdb.h>

#include <set>
#include <string>

#include "lookupfailure.hpp"

namespace ramblet {
namespace {

// Each name from lookupFailureName goes into a set, so two kinds sharing a name would shrink it
// and fail the comparison with the four labels.
TEST(LookupFailure, EachKindHasItsOwnFixedName) {
    std::set<std::string> names;
    for (const LookupFailure why : lookupFailures) names.insert(std::string(lookupFailureName(why)));
    EXPECT_EQ(names, (std::set<std::string>{"no_such_name", "no_address", "timeout", "lookup_failed"}));
}

TEST(LookupFailure, GetaddrinfoCodesMapToTheirKind) {
    const std::pair<int, LookupFailure> cases[] = {
        {EAI_NONAME, LookupFailure::noSuchName},   {EAI_NODATA, LookupFailure::noAddress},
        {EAI_ADDRFAMILY, LookupFailure::noAddress}, {EAI_AGAIN, LookupFailure::timedOut},
        {EAI_FAIL, LookupFailure::failed},          {EAI_MEMORY, LookupFailure::failed},
        {EAI_SYSTEM, LookupFailure::failed},        {EAI_SERVICE, LookupFailure::failed},
    };
    // gai_strerror is streamed only when a pair fails, naming the getaddrinfo code that went
    // wrong; EAI_NODATA and EAI_ADDRFAMILY both give noAddress, and four unlike codes all give
    // failed.
    for (const auto& [code, kind] : cases) EXPECT_EQ(lookupFailureOfGai(code), kind) << ::gai_strerror(code);
}

}  // namespace
}  // namespace ramblet
