// SPDX-License-Identifier: MIT
#include "commandline.hpp"
#include "pinger.hpp"

int main(int argc, char** argv) {
    constexpr std::string_view name = "ramblet-ping";
    const auto settings = ramblet::parseCommandLine(argc, argv, name, ramblet::parsePingArgs, ramblet::pingUsageText);
    // When parsing stops the run, its error is returned as the process's exit status.
    if (!settings) return settings.error();
    // With argc 0 there is no argv[0], so the fixed name is shown instead.
    return ramblet::runPing(*settings, argc > 0 ? std::string_view(argv[0]) : name);
}
