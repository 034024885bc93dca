#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "files.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

/// A symbolic link is followed to the file it names, so that replacing it keeps the link; any
/// other path, and a link that leads nowhere, stands for itself.
fs::path resolveLink(const fs::path& path) {
    std::error_code error;
    if (fs::is_symlink(path, error)) {
        auto target = fs::canonical(path, error);
        if (!error) {
            return target;
        }
    }
    return path;
}

/// The temporary file next to the target, from creation until it has been renamed into place.
/// Owns its descriptor and, until commit(), the file itself: an abandoned one is removed.
class TemporaryFile {
public:
    /// Creates a new file named after `target` with a random suffix, in the target's folder.
    /// It is opened exclusively, with the mode a new file gets (0666 less the umask).
    explicit TemporaryFile(const fs::path& target) {
        static constexpr char LETTERS[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        std::uniform_int_distribution<std::size_t> pick(0, sizeof LETTERS - 2);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = target.filename().string() + ".";
            for (int i = 0; i < 6; ++i) {
                name += LETTERS[pick(random)];
            }
            path_ = target.parent_path() / name;
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                return;
            }
            if (errno != EEXIST) {
                fail("cannot create a temporary file for", target, errno);
            }
        }
        fail("cannot create a temporary file for", target, EEXIST);
    }

    ~TemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!committed_) {
            ::unlink(path_.c_str());
        }
    }

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const noexcept { return fd_; }
    const fs::path& path() const noexcept { return path_; }

    /// Closes the descriptor; a failure here can be a delayed write error, so it is reported.
    int close() noexcept {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

    /// The file has taken the target's place and is no longer the temporary file's to remove.
    void commit() noexcept { committed_ = true; }

private:
    fs::path path_;           ///< where the file is, next to the target
    int fd_ = -1;             ///< open for writing until close()
    bool committed_ = false;  ///< renamed into place: must not be removed
};

/// Gives the new file the old one's owner (as far as allowed) and permission bits, so that a
/// rewrite never widens who may read the settings.
void keepAttributes(const TemporaryFile& file, const fs::path& target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        return;  // a new file, or a rename that will fail anyway
    }
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        // Only a privileged writer can hand the file back to its owner; anyone else keeps it.
        [[maybe_unused]] const int ignored = ::fchown(file.fd(), old.st_uid, old.st_gid);
    }
    if (::fchmod(file.fd(), old.st_mode & 07777) != 0) {
        fail("cannot keep the permissions of", target, errno);
    }
}

void writeAll(int fd, std::string_view bytes, const fs::path& target) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write", target, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

/// Makes the rename itself durable. The new content is already in place, so a folder that cannot
/// be synchronised (some file systems refuse) is not reported as a failed write.
void syncFolder(const fs::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

void replaceFileContents(const fs::path& path, std::string_view contents) {
    const fs::path target = resolveLink(path);
    TemporaryFile file(target);
    keepAttributes(file, target);
    writeAll(file.fd(), contents, target);
    if (::fsync(file.fd()) != 0) {
        fail("cannot write", target, errno);
    }
    if (file.close() != 0) {
        fail("cannot write", target, errno);
    }
    if (::rename(file.path().c_str(), target.c_str()) != 0) {
        fail("cannot replace", target, errno);
    }
    file.commit();
    syncFolder(target.parent_path());
}

}  // namespace tarnwick::platform
