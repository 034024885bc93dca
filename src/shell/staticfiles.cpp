#include "staticfiles.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tarnwick::shell {
namespace {

std::optional<int> hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return std::nullopt;
}

/// Decodes %XX escapes once; a broken escape gives nothing.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const auto high = hexDigit(text[i + 1]);
        const auto low = hexDigit(text[i + 2]);
        if (!high || !low) {
            return std::nullopt;
        }
        decoded += static_cast<char>(*high * 16 + *low);
        i += 2;
    }
    return decoded;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

/// Names that Windows maps to devices in every folder ("con", "nul.txt", "com1").
bool isDeviceName(std::string_view segment) {
    const std::string_view stem = segment.substr(0, segment.find('.'));
    static constexpr std::array<std::string_view, 4> PLAIN{"con", "prn", "aux", "nul"};
    if (std::any_of(PLAIN.begin(), PLAIN.end(),
                    [stem](std::string_view name) { return equalsIgnoringCase(stem, name); })) {
        return true;
    }
    return stem.size() == 4 &&
           (equalsIgnoringCase(stem.substr(0, 3), "com") ||
            equalsIgnoringCase(stem.substr(0, 3), "lpt")) &&
           stem[3] >= '0' && stem[3] <= '9';
}

/// A path segment that could name something other than a plain entry of its folder: "." and
/// "..", names that Windows would trim (trailing dot or blank), drive letters and alternate data
/// streams (":"), control characters and device names.
bool isUnsafeSegment(std::string_view segment) {
    if (segment.back() == '.' || segment.back() == ' ') {
        return true;
    }
    if (std::any_of(segment.begin(), segment.end(), [](char c) {
            return c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
        return true;
    }
    return isDeviceName(segment);
}

/// Whether `file` lies inside `folder`; both canonical.
bool isInside(const std::filesystem::path& folder, const std::filesystem::path& file) {
    auto f = file.begin();
    for (auto r = folder.begin(); r != folder.end(); ++r, ++f) {
        if (r->empty()) {
            continue;  // a trailing separator of the folder's own name
        }
        if (f == file.end() || *r != *f) {
            return false;
        }
    }
    return true;
}

StaticPath refused() {
    return {StaticPath::Outcome::refused, {}};
}
StaticPath missing() {
    return {StaticPath::Outcome::missing, {}};
}

}  // namespace

StaticPath resolveStaticPath(const std::filesystem::path& folder, std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target.front() != '/') {
        return refused();  // absolute form ("http://..."), "*" and other non-paths
    }
    const auto decoded = percentDecode(target);
    if (!decoded || decoded->find_first_of(std::string_view("\0\\", 2)) != std::string::npos) {
        return refused();
    }

    std::vector<std::string_view> segments;
    std::string_view rest(*decoded);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty()) {
            continue;  // "//" adds nothing
        }
        if (isUnsafeSegment(segment)) {
            return refused();
        }
        segments.push_back(segment);
    }
    if (decoded->back() == '/') {
        segments.emplace_back("index.html");
    }

    std::error_code error;
    const auto root = std::filesystem::canonical(folder, error);
    if (error) {
        return missing();
    }
    std::filesystem::path candidate = root;
    try {
        for (const auto segment : segments) {
            // Targets are UTF-8; on Windows this converts to the native wide form.
            candidate /= std::filesystem::path(
                std::u8string(reinterpret_cast<const char8_t*>(segment.data()), segment.size()));
        }
    } catch (const std::exception&) {
        return refused();  // not UTF-8: no file of ours has such a name
    }
    const auto file = std::filesystem::canonical(candidate, error);
    if (error) {
        return missing();
    }
    if (!isInside(root, file)) {
        return refused();  // a symbolic link that points out of the folder
    }
    if (!std::filesystem::is_regular_file(file, error)) {
        return missing();
    }
    return {StaticPath::Outcome::found, file};
}

std::string_view contentTypeFor(const std::filesystem::path& file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> TYPES{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".xml", "application/xml"},
    }};
    const std::u8string utf8 = file.extension().u8string();
    const std::string_view extension(reinterpret_cast<const char*>(utf8.data()), utf8.size());
    for (const auto& [suffix, type] : TYPES) {
        if (equalsIgnoringCase(extension, suffix)) {
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace tarnwick::shell
