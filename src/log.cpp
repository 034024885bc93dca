#include "log.hpp"

#include <cstdio>
#include <mutex>

namespace tarnwick::log {
namespace {

std::mutex& lineMutex() {
    static std::mutex mutex;
    return mutex;
}

/// The test sink; guarded by lineMutex().
Capture::Sink& sink() {
    static Capture::Sink current;
    return current;
}

void write(std::FILE* stream, bool isError, std::string_view line) {
    const std::lock_guard lock(lineMutex());
    if (sink()) {
        sink()(isError, line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void out(std::string_view line) { write(stdout, false, line); }

void err(std::string_view line) { write(stderr, true, line); }

Capture::Capture(Sink s) {
    const std::lock_guard lock(lineMutex());
    sink() = std::move(s);
}

Capture::~Capture() {
    const std::lock_guard lock(lineMutex());
    sink() = nullptr;
}

}  // namespace tarnwick::log
