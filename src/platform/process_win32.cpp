#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "process.hpp"

namespace tarnwick::platform {
namespace {

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "An argument that is not UTF-8");
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

/// Appends `argument` to `commandLine` so that CommandLineToArgvW (and the C runtime) reads it
/// back unchanged: quoted when it holds blanks or quotes or is empty; backslashes doubled only
/// where they precede a quote.
void appendQuoted(std::wstring& commandLine, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        commandLine += argument;
        return;
    }
    commandLine += L'"';
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            commandLine.append(backslashes * 2, L'\\');  // the closing quote follows
            break;
        }
        if (*it == L'"') {
            commandLine.append(backslashes * 2 + 1, L'\\');
        } else {
            commandLine.append(backslashes, L'\\');
        }
        commandLine += *it;
    }
    commandLine += L'"';
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::optional<std::filesystem::path> findExecutable(const std::filesystem::path& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.has_parent_path() || name.has_root_name()) {
        return isExecutableFile(name) ? std::optional(name) : std::nullopt;
    }
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring path(size, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
    std::wstring_view folders(path);
    while (!folders.empty()) {
        const auto semicolon = folders.find(L';');
        auto folder = folders.substr(0, semicolon);
        folders = semicolon == std::wstring_view::npos ? std::wstring_view()
                                                       : folders.substr(semicolon + 1);
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        if (folder.empty()) {
            continue;
        }
        for (auto candidate : {std::filesystem::path(folder) / name,
                               std::filesystem::path(folder) / (name.native() + L".exe")}) {
            if (candidate.extension().empty()) {
                continue;  // Windows runs only files with an extension
            }
            if (isExecutableFile(candidate)) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

Process Process::spawn(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments) {
    // The program's own name goes first, always quoted (a path cannot hold a quote).
    std::wstring commandLine = L"\"" + program.native() + L"\"";
    for (const auto& argument : arguments) {
        commandLine += L' ';
        appendQuoted(commandLine, widen(argument));
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // No handles are inherited; a console program gets no console (the standard streams stay
    // out of ours, as on POSIX); the program is named in full, so no folder is searched.
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "Could not start " + utf8(program));
    }
    CloseHandle(info.hThread);
    Process process;
    process.handle_ = info.hProcess;
    process.id_ = static_cast<long>(info.dwProcessId);
    return process;
}

Process::Process(Process&& other) noexcept
    : handle_(other.handle_), id_(other.id_), status_(other.status_) {
    other.handle_ = nullptr;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        id_ = other.id_;
        status_ = other.status_;
        other.handle_ = nullptr;
    }
    return *this;
}

Process::~Process() {
    release();
}

void Process::release() noexcept {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
    if (status_ || handle_ == nullptr) {
        return status_;
    }
    const auto milliseconds = timeout.count() < 0 ? 0 : timeout.count();
    const DWORD result =
        WaitForSingleObject(static_cast<HANDLE>(handle_),
                            static_cast<DWORD>(std::min<long long>(milliseconds, INFINITE - 1)));
    if (result != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
    status_ = ExitStatus{false, static_cast<long>(code)};
    release();
    return status_;
}

long Process::id() const noexcept {
    return id_;
}

}  // namespace tarnwick::platform
