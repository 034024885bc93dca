#include "inifile.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <mallorin/errors.hpp>

#include "platform/files.hpp"

namespace tarnwick {
namespace {

/// What counts as blank around names and values (a stray CR included, so that CR CR LF is safe).
constexpr std::string_view BLANKS = " \t\r\f\v";

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

/// The longest piece of a line quoted in an error message: enough to recognise it, while a
/// binary file mistaken for settings does not flood the output.
constexpr std::size_t QUOTED_LINE_MAX = 60;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
    return lower;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

/// A line for an error message: cut at QUOTED_LINE_MAX bytes, never inside a UTF-8 sequence.
std::string quoted(std::string_view line) {
    if (line.size() <= QUOTED_LINE_MAX) {
        return "\"" + std::string(line) + "\"";
    }
    std::size_t cut = QUOTED_LINE_MAX;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "\"" + std::string(line.substr(0, cut)) + "...\"";
}

/// The section named `name` (exactly), added after the others when there is none yet.
IniFile::Section& sectionNamed(std::vector<IniFile::Section>& sections, std::string_view name) {
    const auto found =
        std::find_if(sections.begin(), sections.end(),
                     [&](const IniFile::Section& candidate) { return candidate.name == name; });
    if (found != sections.end()) {
        return *found;
    }
    return sections.emplace_back(IniFile::Section{std::string(name), {}});
}

/// Stores `value` under `option` (any case) of `section`: in place, or after the other options.
void setOption(IniFile::Section& section, std::string_view option, std::string value) {
    std::string name = lowerCase(option);
    const auto found =
        std::find_if(section.options.begin(), section.options.end(),
                     [&](const IniFile::Option& candidate) { return candidate.name == name; });
    if (found != section.options.end()) {
        found->value = std::move(value);
    } else {
        section.options.push_back(IniFile::Option{std::move(name), std::move(value)});
    }
}

/// Reads one text into sections, line by line, keeping what the error messages need.
class Parser {
public:
    explicit Parser(std::string_view source) : source_(source) {}

    std::vector<IniFile::Section> parse(std::string_view text) {
        if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
            text.remove_prefix(UTF8_BOM.size());
        }
        while (!text.empty()) {
            ++lineNumber_;
            const auto end = text.find('\n');
            parseLine(trim(text.substr(0, end)));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        return std::move(sections_);
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw mallorin::ValueError(std::string(source_) + ", line " + std::to_string(lineNumber_) +
                                   ": " + what);
    }

    void parseLine(std::string_view line) {
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            return;
        }
        if (line.front() == '[') {
            parseSection(line);
            return;
        }
        const auto split = line.find_first_of("=:");
        if (split == std::string_view::npos) {
            fail(quoted(line) + " is neither a [section] line, a name = value line nor a comment");
        }
        parseOption(line, trim(line.substr(0, split)), trim(line.substr(split + 1)));
    }

    void parseSection(std::string_view line) {
        if (line.size() < 3 || line.back() != ']') {
            fail(quoted(line) +
                 " is not a section line: a name must stand between \"[\" and \"]\"");
        }
        std::string name(line.substr(1, line.size() - 2));
        const bool seen = std::any_of(sections_.begin(), sections_.end(),
                                      [&](const IniFile::Section& s) { return s.name == name; });
        if (seen) {
            fail("section [" + name + "] appears twice");
        }
        sections_.push_back(IniFile::Section{std::move(name), {}});
    }

    void parseOption(std::string_view line, std::string_view name, std::string_view value) {
        if (name.empty()) {
            fail(quoted(line) + " has no option name");
        }
        if (sections_.empty()) {
            fail("option \"" + lowerCase(name) + "\" comes before any [section] line");
        }
        auto& section = sections_.back();
        std::string lower = lowerCase(name);
        const bool seen = std::any_of(section.options.begin(), section.options.end(),
                                      [&](const IniFile::Option& o) { return o.name == lower; });
        if (seen) {
            fail("option \"" + lower + "\" appears twice in section [" + section.name + "]");
        }
        section.options.push_back(IniFile::Option{std::move(lower), std::string(value)});
    }

    std::string_view source_;                 ///< names the text in error messages
    std::size_t lineNumber_ = 0;              ///< of the line being read, from 1
    std::vector<IniFile::Section> sections_;  ///< read so far, in order
};

}  // namespace

std::optional<IniFile> IniFile::read(const std::filesystem::path& path) {
    std::string text;
    {
        std::ifstream file(path, std::ios::binary);
        if (!file.is_open()) {
            return std::nullopt;
        }
        std::array<char, 4096> chunk;
        while (file.read(chunk.data(), chunk.size()) || file.gcount() > 0) {
            text.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
        }
        if (file.bad()) {
            return std::nullopt;  // a folder, say: opened, but it cannot be read
        }
    }
    return parse(text, path.string());
}

IniFile IniFile::parse(std::string_view text, std::string_view source) {
    IniFile ini;
    ini.sections_ = Parser(source).parse(text);
    return ini;
}

void IniFile::merge(const IniFile& other) {
    for (const auto& section : other.sections_) {
        auto& mine = sectionNamed(sections_, section.name);
        for (const auto& option : section.options) {
            setOption(mine, option.name, option.value);
        }
    }
}

std::optional<std::string_view> IniFile::get(std::string_view section,
                                             std::string_view option) const {
    for (const auto& s : sections_) {
        if (s.name != section) {
            continue;
        }
        for (const auto& o : s.options) {
            if (equalsIgnoringCase(o.name, option)) {
                return std::string_view(o.value);
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

void IniFile::set(std::string_view section, std::string_view option, std::string value) {
    setOption(sectionNamed(sections_, section), option, std::move(value));
}

std::string IniFile::format(std::string_view lineEnd) const {
    std::string text;
    for (const auto& section : sections_) {
        text.append("[").append(section.name).append("]").append(lineEnd);
        for (const auto& option : section.options) {
            text.append(option.name).append(" = ").append(option.value).append(lineEnd);
        }
        text.append(lineEnd);
    }
    return text;
}

void IniFile::write(const std::filesystem::path& path) const {
    platform::replaceFileContents(path, format(platformLineEnd()));
}

std::string_view platformLineEnd() noexcept {
    return platform::TEXT_LINE_END;
}

std::optional<bool> parseIniBoolean(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, bool>, 8> WORDS{{
        {"1", true},
        {"yes", true},
        {"true", true},
        {"on", true},
        {"0", false},
        {"no", false},
        {"false", false},
        {"off", false},
    }};
    for (const auto& [word, value] : WORDS) {
        if (equalsIgnoringCase(text, word)) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<long long> parseIniInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    const auto digits = text.substr(!text.empty() && text.front() == '-' ? 1 : 0);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;  // beyond the range of long long
    }
    return value;
}

}  // namespace tarnwick
