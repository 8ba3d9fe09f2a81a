// SPDX-License-Identifier: MIT
// A file written whole or not at all: the old one stays until the new one is complete, and an
// unfinished one leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "harness.hpp"
#include "outputfile.hpp"
#include "writeall.hpp"

namespace ramblet {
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

TEST(OutputFile, TheOldFileStaysUntilTheNewOneIsCommittedWhole) {
    const test::TempDir dir("ramblet-output");
    const std::string path = dir.path() + "/ramblet.prom";
    std::ofstream(path) << "old\n";
    auto file = PendingFile::create(path);
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE(writeAll(file->fd(), "new, "));
    // Half written: a reader still sees the old file, and nothing else a collector would read.
    EXPECT_EQ(contentOf(path), "old\n");
    for (const std::string& name : namesIn(dir.path())) EXPECT_TRUE(name == "ramblet.prom" || name.starts_with(".")) << name;
    ASSERT_TRUE(writeAll(file->fd(), "whole\n"));
    ASSERT_TRUE(file->commit().has_value());
    EXPECT_EQ(contentOf(path), "new, whole\n");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"ramblet.prom"}));
    // Readable as a file the shell made, by a collector running as another user.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

TEST(OutputFile, AFileNeverCommittedLeavesTheOldOneAndNothingBeside) {
    const test::TempDir dir("ramblet-output");
    const std::string path = dir.path() + "/ramblet.prom";
    std::ofstream(path) << "old\n";
    {
        auto file = PendingFile::create(path);
        ASSERT_TRUE(file.has_value()) << file.error();
        ASSERT_TRUE(writeAll(file->fd(), "half"));
    }
    EXPECT_EQ(contentOf(path), "old\n");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"ramblet.prom"}));

    // A new file where there was none, by a name relative to the working directory.
    const std::string here = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    auto fresh = PendingFile::create("fresh.prom");
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    ASSERT_TRUE(writeAll(fresh->fd(), "x\n"));
    EXPECT_TRUE(fresh->commit().has_value());
    ASSERT_EQ(::chdir(here.c_str()), 0);
    EXPECT_EQ(contentOf(dir.path() + "/fresh.prom"), "x\n");
}

TEST(OutputFile, WhatCannotBeWrittenIsRefusedWithItsReason) {
    const test::TempDir dir("ramblet-output");
    std::filesystem::create_directory(dir.path() + "/sub");
    std::ofstream(dir.path() + "/plain") << "a file\n";
    const std::pair<std::string, std::string> cases[] = {
        {dir.path() + "/missing/ramblet.prom", "cannot open the directory of " + dir.path() + "/missing/ramblet.prom: no such file or directory"},
        {dir.path() + "/plain/ramblet.prom", "cannot open the directory of " + dir.path() + "/plain/ramblet.prom: not a directory"},
        {dir.path() + "/sub", dir.path() + "/sub is a directory"},
        {dir.path() + "/sub/", dir.path() + "/sub/ names a directory, not a file"},
        {"", " names a directory, not a file"},
    };
    for (const auto& [path, reason] : cases) {
        const auto file = PendingFile::create(path);
        ASSERT_FALSE(file.has_value()) << path;
        EXPECT_EQ(file.error(), reason);
    }
    EXPECT_EQ(namesIn(dir.path() + "/sub"), std::set<std::string>{});
}

}  // namespace
}  // namespace ramblet
