// SPDX-License-Identifier: MIT
#include "startup.hpp"

// The process exit status is whatever runService returns.
int main(int argc, char** argv) { return ramblet::runService(argc, argv); }
