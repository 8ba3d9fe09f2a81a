// SPDX-License-Identifier: MIT
#include "outputfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "errnotext.hpp"
#include "quote.hpp"

namespace ramblet {

namespace {

std::string failed(const std::string& what, const std::string& path, int error) {
    return what + " " + printableHost(path) + ": " + errnoText(error);
}

// The file's directory ("." for a bare name) and its name within it.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The mode a file created by the shell's ">" gets.
mode_t createdMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::expected<PendingFile, std::string> PendingFile::create(const std::string& path) {
    PendingFile pending;
    pending.path_ = path;
    const auto [directory, name] = splitPath(path);
    if (name.empty() || name == "." || name == "..") return std::unexpected(printableHost(path) + " names a directory, not a file");
    pending.name_ = name;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return std::unexpected(printableHost(path) + " is a directory");
    pending.directory_ = UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pending.directory_) return std::unexpected(failed("cannot open the directory of", path, errno));

    // Under no name, it vanishes with the process should the run never end.
    pending.file_ = UniqueFd(::openat(pending.directory_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (pending.file_ && ::access(procPath(pending.file_.get()).c_str(), F_OK) == 0) return pending;
    const int error = errno;
    if (!pending.file_ && error != EOPNOTSUPP && error != EISDIR && error != EINVAL)
        return std::unexpected(failed("cannot write a file beside", path, error));
    // A file system without O_TMPFILE, or no /proc to give the file a name by: a hidden name,
    // which no collector reading *.prom takes for its own.
    pending.file_.reset();
    std::string temporary = (directory == "/" ? "" : directory) + "/." + name + ".XXXXXX";
    pending.file_ = UniqueFd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!pending.file_) return std::unexpected(failed("cannot write a file beside", path, errno));
    pending.namedTemporary_ = temporary.substr(temporary.rfind('/') + 1);
    ::fchmod(pending.file_.get(), createdMode());
    return pending;
}

PendingFile::~PendingFile() {
    if (!namedTemporary_.empty() && directory_) ::unlinkat(directory_.get(), namedTemporary_.c_str(), 0);
}

std::expected<void, std::string> PendingFile::commit() {
    if (::fsync(file_.get()) != 0) return std::unexpected(failed("cannot write", path_, errno));
    if (namedTemporary_.empty()) {
        // A name of its own first: rename() then replaces the old file in one step.
        const std::string source = procPath(file_.get());
        for (int attempt = 0; attempt < 100 && namedTemporary_.empty(); ++attempt) {
            const std::string candidate = "." + name_ + "." + std::to_string(::getpid()) + "." + std::to_string(attempt);
            if (::linkat(AT_FDCWD, source.c_str(), directory_.get(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
                namedTemporary_ = candidate;
            else if (errno != EEXIST)
                return std::unexpected(failed("cannot write", path_, errno));
        }
        if (namedTemporary_.empty()) return std::unexpected(failed("cannot write", path_, EEXIST));
    }
    if (::renameat(directory_.get(), namedTemporary_.c_str(), directory_.get(), name_.c_str()) != 0)
        return std::unexpected(failed("cannot write", path_, errno));
    namedTemporary_.clear();
    // The rename is done; syncing the directory only makes it last through a crash, and a file
    // system that cannot sync a directory still has the file in place.
    ::fsync(directory_.get());
    return {};
}

}  // namespace ramblet
