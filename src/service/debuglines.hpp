// SPDX-License-Identifier: MIT
#pragma once
#include "servehooks.hpp"

namespace ramblet {

// Debug mode's lines about each datagram, written from inside the serving path: "Received from
// ... responding..." (or "... not responding: why", the only line of a refused datagram), then
// "Response sent to ..." or "Failed to send response to ...".
extern const ServeHooks debugLines;

}  // namespace ramblet
