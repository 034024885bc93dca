#include <windows.h>

#include <algorithm>
#include <random>
#include <string>
#include <system_error>

#include "files.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD error) {
    throw fs::filesystem_error(what, path,
                               std::error_code(static_cast<int>(error), std::system_category()));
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

/// The temporary file next to the target, from creation until it has been moved into place.
/// Owns its handle and, until commit(), the file itself: an abandoned one is deleted.
class TemporaryFile {
public:
    /// Creates a new file named after `target` with a random suffix, in the target's folder.
    explicit TemporaryFile(const fs::path& target) {
        static constexpr wchar_t LETTERS[] =
            L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        std::uniform_int_distribution<std::size_t> pick(0, sizeof LETTERS / sizeof *LETTERS - 2);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::wstring name = target.filename().wstring() + L".";
            for (int i = 0; i < 6; ++i) {
                name += LETTERS[pick(random)];
            }
            path_ = target.parent_path() / name;
            handle_ = ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle_ != INVALID_HANDLE_VALUE) {
                return;
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
                fail("cannot create a temporary file for", target, error);
            }
        }
        fail("cannot create a temporary file for", target, ERROR_FILE_EXISTS);
    }

    ~TemporaryFile() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
        if (!committed_) {
            ::DeleteFileW(path_.c_str());
        }
    }

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    HANDLE handle() const noexcept { return handle_; }
    const fs::path& path() const noexcept { return path_; }

    /// Closes the handle; false (with the last error set) when that fails.
    bool close() noexcept {
        const BOOL closed = ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed != FALSE;
    }

    /// The file has taken the target's place and is no longer the temporary file's to delete.
    void commit() noexcept { committed_ = true; }

private:
    fs::path path_;                         ///< where the file is, next to the target
    HANDLE handle_ = INVALID_HANDLE_VALUE;  ///< open for writing until close()
    bool committed_ = false;                ///< moved into place: must not be deleted
};

/// Carries the old file's hidden and system marks over, so that a rewrite looks like an edit.
/// A read-only old file is left to make the move fail, as writing it in place would.
void keepAttributes(const TemporaryFile& file, const fs::path& target) {
    const DWORD old = ::GetFileAttributesW(target.c_str());
    if (old == INVALID_FILE_ATTRIBUTES || (old & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return;
    }
    const DWORD kept =
        old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (kept == 0) {
        return;
    }
    FILE_BASIC_INFO info{};  // zero times: leave them as they are
    info.FileAttributes = kept;
    if (!::SetFileInformationByHandle(file.handle(), FileBasicInfo, &info, sizeof info)) {
        fail("cannot keep the attributes of", target, ::GetLastError());
    }
}

void writeAll(HANDLE handle, std::string_view bytes, const fs::path& target) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
            fail("cannot write", target, ::GetLastError());
        }
        bytes.remove_prefix(written);
    }
}

/// Moves the new file over the old one. A virus scanner or an indexer that has the old file open
/// for a moment makes the move fail with a sharing error; a few short retries ride that out.
void moveIntoPlace(const fs::path& from, const fs::path& target) {
    constexpr int ATTEMPTS = 5;
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(from.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        const DWORD error = ::GetLastError();
        const bool transient = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                               error == ERROR_LOCK_VIOLATION;
        if (!transient || attempt == ATTEMPTS) {
            fail("cannot replace", target, error);
        }
        ::Sleep(20);
    }
}

}  // namespace

void replaceFileContents(const fs::path& path, std::string_view contents) {
    const fs::path target = resolveLink(path);
    TemporaryFile file(target);
    keepAttributes(file, target);
    writeAll(file.handle(), contents, target);
    if (!::FlushFileBuffers(file.handle())) {
        fail("cannot write", target, ::GetLastError());
    }
    if (!file.close()) {
        fail("cannot write", target, ::GetLastError());
    }
    moveIntoPlace(file.path(), target);
    file.commit();
}

}  // namespace tarnwick::platform
