// SPDX-License-Identifier: MIT
#pragma once
#include <expected>
#include <string>

#include "fd.hpp"

namespace ramblet {

// A file that takes the place of `path` whole, or not at all (--output): written in the same
// directory under no name (O_TMPFILE) or, where the file system cannot do that, under a hidden
// temporary one, then synced and renamed over `path`. A reader sees the old file or the new one,
// never half of one; one that went unfinished leaves the old file as it was, and nothing beside it.
class PendingFile {
public:
    // Opens the file to write, or says why it cannot be: the directory is missing or not
    // writable, `path` names a directory.
    static std::expected<PendingFile, std::string> create(const std::string& path);

    PendingFile(PendingFile&&) noexcept = default;
    PendingFile& operator=(PendingFile&&) noexcept = default;
    ~PendingFile();

    int fd() const { return file_.get(); }

    // Syncs what was written and puts it in place of `path`; the old file stays on failure.
    std::expected<void, std::string> commit();

private:
    PendingFile() = default;

    std::string path_;        // as given, for messages
    std::string name_;        // its last part, within directory_
    UniqueFd directory_;
    UniqueFd file_;
    std::string namedTemporary_;  // within directory_; empty for a file with no name yet
};

}  // namespace ramblet
