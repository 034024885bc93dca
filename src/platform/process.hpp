#pragma once
// Child processes: started from an executable and an argument list, never through a shell, with
// no handles of ours inherited and the standard streams left out (a browser's chatter must not mix
// with our output). A child that ends is reaped by wait(); nothing here uses signals.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

/// How a child process ended.
struct ExitStatus {
    bool signalled = false;  ///< POSIX: ended by signal `code`; never set on Windows
    long code = 0;           ///< the exit status, or the signal's number
};

/// Finds `name` the way a shell would: a name with a directory part is taken as it stands; a bare
/// name is looked up in the folders of PATH (on Windows with ".exe" added when it has no
/// extension). Nothing when it is not an existing executable file.
std::optional<std::filesystem::path> findExecutable(const std::filesystem::path& name);

/// A started child process. Move-only; dropping it leaves a child that still runs alone (and reaps
/// one that has ended).
class Process {
public:
    /// Starts `program` with `arguments` (UTF-8; the program's own name is added in front).
    /// Throws std::system_error when the program cannot be started.
    static Process spawn(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    /// Waits at most `timeout` for the child to end; how it ended, or nothing while it runs.
    /// Once it has reported an end it keeps reporting the same.
    std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);

    /// The child's process id, for messages and tests.
    long id() const noexcept;

private:
    Process() = default;
    void release() noexcept;

#ifdef _WIN32
    void* handle_ = nullptr;  ///< the process handle (HANDLE), owned
    long id_ = 0;             ///< the process id
#else
    long pid_ = -1;          ///< the child's pid; -1 once reaped or moved from
    long reportedPid_ = -1;  ///< the pid it had, for id()
#endif
    std::optional<ExitStatus> status_;  ///< how it ended, once known
};

}  // namespace tarnwick::platform
