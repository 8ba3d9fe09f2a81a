// SPDX-License-Identifier: MIT
// ramblet-ping --output FILE as a textfile collector meets it: the file appears whole, in place of
// the old one, never half written; a run that cannot write it says why and leaves the old file.
// And --format prometheus for a name that does not resolve still gives its series.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "pingrun.hpp"

namespace ramblet::test {
namespace {

std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> namesIn(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
    return names;
}

// The user nobody, for what root is never refused: run under setpriv, in directories it owns.
constexpr uid_t nobody = 65534;
std::vector<std::string> asNobody() {
    if (::geteuid() != 0) return {};
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}
bool canRunAsNobody() { return ::geteuid() != 0 || shell("command -v setpriv >/dev/null") == 0; }

// A directory the test can take write access away from, for a run as asNobody() gives it.
std::string writableDirectory(const TempDir& dir) {
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = dir.path() + "/out";
    std::filesystem::create_directory(path);
    if (::geteuid() == 0 && ::chown(path.c_str(), nobody, nobody) != 0) return {};
    return path;
}

// Each format goes to the file as it would to standard output, and nothing to standard output.
TEST(PingOutputFile, EachFormatIsWrittenToTheFileWhole) {
    const Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const TempDir dir("ramblet-output");
    const std::string path = dir.path() + "/ramblet.prom";
    struct Case {
        std::string format;
        std::function<void(const std::string&)> check;
    };
    const Case cases[] = {
        {"text", [](const std::string& out) {
             EXPECT_TRUE(out.starts_with("PING ")) << out;
             EXPECT_NE(out.find("3 packets transmitted, 3 received"), std::string::npos) << out;
         }},
        {"json", [](const std::string& out) {
             const auto json = nlohmann::json::parse(out, nullptr, false);
             ASSERT_TRUE(json.is_object()) << out;
             EXPECT_EQ(json.value("received", 0), 3) << out;
         }},
        {"json-lines", [](const std::string& out) { EXPECT_NE(out.find("\"event\":\"summary\""), std::string::npos) << out; }},
        {"prometheus", [&](const std::string& out) {
             EXPECT_NE(out.find("\nprobe_packets_received{target=\"" + target + "\""), std::string::npos) << out;
             const TempDir checkDir("ramblet-output-check");
             if (const auto check = promtoolCheck(out, checkDir.path())) {
                 EXPECT_EQ(check->status, 0) << check->out << check->err;
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::ofstream(path) << "old\n";
        const Result r = ping({"--format=" + c.format, "--output", path, "-c", "3", "-i", "5ms", target});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        c.check(contentOf(path));
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"ramblet.prom"}));
    }
}

// While the run goes the old file is what a reader finds; at the end the new one, whole; no
// other file ever stands beside it for a collector to read.
TEST(PingOutputFile, TheOldFileStaysWholeUntilTheNewOneTakesItsPlace) {
    const Service service = startService();
    const TempDir dir("ramblet-output");
    const std::string path = dir.path() + "/ramblet.prom";
    std::ofstream(path) << "# old\n";
    Process run({pingPath(), "--format=prometheus", "--output", path, "-c", "5", "-i", "100ms",
                 "127.0.0.1:" + std::to_string(service.port)});
    // The old file or the new one whole, whenever it is read; the new one once the run has ended.
    const auto whole = [](const std::string& text) {
        return text.starts_with("# HELP probe_packets_sent ") && text.ends_with("\n") &&
               text.find("\nprobe_end_timestamp_seconds{") != std::string::npos;  // the last family
    };
    int oldReads = 0;
    std::optional<int> status;
    for (int tries = 0; tries < 1000 && !status; ++tries) {
        status = run.waitExit(5ms);
        const std::string seen = contentOf(path);
        oldReads += seen == "# old\n";
        EXPECT_TRUE(seen == "# old\n" || whole(seen)) << seen;
        for (const std::string& name : namesIn(dir.path())) EXPECT_FALSE(name != "ramblet.prom" && name.ends_with(".prom")) << name;
    }
    EXPECT_GT(oldReads, 5) << "the run ended before the file could be watched";
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string written = contentOf(path);
    EXPECT_TRUE(whole(written)) << written;
    EXPECT_NE(written.find("\nprobe_packets_received{target=\"127.0.0.1:" + std::to_string(service.port) + "\",address=\"127.0.0.1\",port=\"" +
                           std::to_string(service.port) + "\"} 5\n"),
              std::string::npos)
        << written;
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"ramblet.prom"}));
}

// A file that cannot be written: the reason on stderr, status 2, the old file as it was and
// nothing left beside it.
TEST(PingOutputFile, AFileThatCannotBeWrittenLeavesTheOldOne) {
    if (!canRunAsNobody()) GTEST_SKIP() << "running as root without setpriv to drop the right to write anywhere";
    const Service service = startService();
    const std::string target = "127.0.0.1:" + std::to_string(service.port);
    const TempDir dir("ramblet-output");
    const std::string out = writableDirectory(dir);
    ASSERT_FALSE(out.empty());
    const std::string path = out + "/ramblet.prom";
    std::ofstream(path) << "# old\n";
    ::chmod(path.c_str(), 0644);
    SpawnOptions nobodyRuns;
    nobodyRuns.wrapper = asNobody();

    // The directory is not writable from the start: refused before probing.
    ::chmod(out.c_str(), 0555);
    Result r = ping({"--format=prometheus", "--output", path, "-c", "1", target}, 20s, nobodyRuns);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ramblet-ping: --output: cannot write a file beside " + path + ": permission denied\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(contentOf(path), "# old\n");
    EXPECT_EQ(namesIn(out), (std::set<std::string>{"ramblet.prom"}));

    // It stops being writable while the run goes: the new file cannot take the old one's place.
    ::chmod(out.c_str(), 0755);
    std::vector<std::string> args{pingPath(), "--format=prometheus", "--output", path, "-c", "4", "-i", "150ms", target};
    args.insert(args.begin(), nobodyRuns.wrapper.begin(), nobodyRuns.wrapper.end());
    Process run(args);
    // Once the run writes to its file (its standard output) in that directory, the right goes.
    bool writing = false;
    for (int tries = 0; tries < 300 && !writing && run.alive(); ++tries) {
        std::error_code error;
        const auto written = std::filesystem::read_symlink("/proc/" + std::to_string(run.servicePid()) + "/fd/1", error);
        writing = !error && written.string().starts_with(out + "/");
        if (!writing) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(writing) << "the run never wrote into " << out;
    ::chmod(out.c_str(), 0555);
    const auto status = run.waitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    run.drainLines(100ms);
    ASSERT_EQ(run.lines().size(), 1u);
    EXPECT_EQ(run.lines()[0], "ramblet-ping: --output: cannot write " + path + ": permission denied");
    EXPECT_EQ(contentOf(path), "# old\n");
    EXPECT_EQ(namesIn(out), (std::set<std::string>{"ramblet.prom"}));
    ::chmod(out.c_str(), 0755);
}

// A run that ends before its output is whole leaves the old file, as one that could not write it.
TEST(PingOutputFile, ARunThatFailsLeavesTheOldFile) {
    const TempDir dir("ramblet-output");
    const std::string path = dir.path() + "/ramblet.prom";
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"no such interface", {"-I", "nosuchif0", "-c", "1", "127.0.0.1"}, "nosuchif0"},
        {"an unreadable list", {"--file", dir.path() + "/none", "-c", "1"}, "cannot read"},
        {"a directory", {"--format=json", "-c", "1", "127.0.0.1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = path;
        if (c.err.empty()) {
            file = dir.path() + "/taken";
            std::filesystem::create_directory(file);
        } else {
            std::ofstream(path) << "# old\n";
        }
        std::vector<std::string> args{"--output", file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = ping(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.err.empty() ? file + " is a directory" : c.err), std::string::npos) << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(contentOf(path), "# old\n");
        }
    }
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"ramblet.prom", "taken"}));
    EXPECT_EQ(namesIn(dir.path() + "/taken"), std::set<std::string>{});
}

// A name on the command line that does not resolve still gives a collector its series: the probe
// failed, and why, one reason of each set to 1.
TEST(PingOutputFile, ANameThatDoesNotResolveGivesItsSeries) {
    const Service service = startService();
    const std::string known = "127.0.0.1:" + std::to_string(service.port);
    const std::vector<std::vector<std::string>> runs = {
        {"no-such-host.invalid"},
        {known, "no-such-host.invalid"},
    };
    for (const auto& targets : runs) {
        std::vector<std::string> args{"--format=prometheus", "-c", "2", "-i", "5ms"};
        args.insert(args.end(), targets.begin(), targets.end());
        const Result r = ping(args);
        SCOPED_TRACE(r.out);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("cannot resolve no-such-host.invalid"), std::string::npos) << r.err;
        const std::string labels = "{target=\"no-such-host.invalid:9596\",port=\"9596\"";
        EXPECT_NE(r.out.find("\nprobe_success" + labels + "} 0\n"), std::string::npos);
        int reasons = 0, held = 0;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("probe_target_unresolved" + labels + ",reason=\"")) continue;
            ++reasons;
            held += line.ends_with("\"} 1");
        }
        EXPECT_EQ(reasons, 4);
        EXPECT_EQ(held, 1);
        EXPECT_NE(r.out.find("\nprobe_end_timestamp_seconds" + labels + "} "), std::string::npos);
        if (targets.size() == 2) {
            EXPECT_NE(r.out.find("\nprobe_success{target=\"" + known + "\""), std::string::npos);
        }
        const TempDir dir("ramblet-unresolved");
        if (const auto check = promtoolCheck(r.out, dir.path())) {
            EXPECT_EQ(check->status, 0) << check->out << check->err;
        }
    }
}

}  // namespace
}  // namespace ramblet::test
