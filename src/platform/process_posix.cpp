#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "process.hpp"

extern char** environ;

namespace tarnwick::platform {
namespace {

/// How often wait() looks at a child that has not ended yet.
constexpr std::chrono::milliseconds POLL_INTERVAL{10};

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

/// posix_spawn's attributes and file actions, released on every path out.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawnattr_init(&attributes_);
        ::posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    /// The child starts with no blocked signals and the usual handling of the signals that a
    /// terminal or a closed pipe sends; its standard streams are /dev/null; it inherits none of
    /// our descriptors (sockets are not close-on-exec: a browser must not keep our ports open).
    int prepare() {
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
            sigaddset(&defaults, signal);
        }
        int error = ::posix_spawnattr_setsigmask(&attributes_, &none);
        if (error == 0) {
            error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        }
        if (error == 0) {
            error = ::posix_spawnattr_setflags(&attributes_,
                                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
        if (error == 0) {
            error = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
        }
        if (error == 0) {
            error = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        }
        if (error == 0) {
            error = ::posix_spawn_file_actions_adddup2(&actions_, 1, 2);
        }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        if (error == 0) {
            error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        }
#endif
        return error;
    }

    const posix_spawnattr_t* attributes() const {
        return &attributes_;
    }
    const posix_spawn_file_actions_t* actions() const {
        return &actions_;
    }

private:
    posix_spawnattr_t attributes_;        ///< signal mask and defaults of the child
    posix_spawn_file_actions_t actions_;  ///< standard streams and closed descriptors
};

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) {
        return {true, WTERMSIG(status)};
    }
    return {false, WIFEXITED(status) ? WEXITSTATUS(status) : 0};
}

}  // namespace

std::optional<std::filesystem::path> findExecutable(const std::filesystem::path& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.has_parent_path()) {
        return isExecutableFile(name) ? std::optional(name) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const auto folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty()) {
            continue;  // the working directory: never a place to pick programs from
        }
        auto candidate = std::filesystem::path(folder) / name;
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

Process Process::spawn(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::string programName = program.string();
    argv.push_back(programName.data());
    std::vector<std::string> copies(arguments);
    for (auto& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    SpawnSetup setup;
    int error = setup.prepare();
    pid_t pid = -1;
    if (error == 0) {
        error = ::posix_spawnp(&pid, programName.c_str(), setup.actions(), setup.attributes(),
                               argv.data(), environ);
    }
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "Could not start " + programName);
    }
    Process process;
    process.pid_ = pid;
    process.reportedPid_ = pid;
    return process;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), reportedPid_(other.reportedPid_), status_(other.status_) {
    other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = other.pid_;
        reportedPid_ = other.reportedPid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

Process::~Process() {
    release();
}

void Process::release() noexcept {
    if (pid_ != -1) {
        int status = 0;
        ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);  // reap it if it has ended
        pid_ = -1;
    }
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && pid_ != -1) {
        int status = 0;
        const pid_t result = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
        if (result == static_cast<pid_t>(pid_)) {
            status_ = decode(status);
            pid_ = -1;
            break;
        }
        if (result == -1 && errno == EINTR) {
            continue;
        }
        if (result == -1) {
            // Someone else reaped it (SIGCHLD ignored by the process): it has ended, how is
            // unknown; count it as a normal end.
            status_ = ExitStatus{};
            pid_ = -1;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(POLL_INTERVAL, deadline - now));
    }
    return status_;
}

long Process::id() const noexcept {
    return reportedPid_;
}

}  // namespace tarnwick::platform
