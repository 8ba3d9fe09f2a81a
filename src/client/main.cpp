// SPDX-License-Identifier: MIT
#include "pinger.hpp"

int main(int argc, char** argv) { return ramblet::runPing(argc, argv); }
