// The settings file reader: any text either parses or fails with a ValueError; what parses, once
// formatted, parses again into the same document, and formatting that gives the same text.

#include <mallorin/errors.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inifile.hpp"

namespace {

using tarnwick::IniFile;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

bool sameDocument(const IniFile& a, const IniFile& b) {
    const auto& left = a.sections();
    const auto& right = b.sections();
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t s = 0; s < left.size(); ++s) {
        if (left[s].name != right[s].name || left[s].options.size() != right[s].options.size()) {
            return false;
        }
        for (std::size_t o = 0; o < left[s].options.size(); ++o) {
            if (left[s].options[o].name != right[s].options[o].name ||
                left[s].options[o].value != right[s].options[o].value) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    IniFile ini;
    try {
        ini = IniFile::parse(text, "fuzz.ini");
    } catch (const mallorin::ValueError&) {
        return 0;
    }
    for (const std::string_view lineEnd : {std::string_view("\n"), std::string_view("\r\n")}) {
        const std::string written = ini.format(lineEnd);
        IniFile reread;
        try {
            reread = IniFile::parse(written, "formatted");
        } catch (const mallorin::ValueError& error) {
            std::fprintf(stderr, "%s\n", error.what());
            check(false, "a formatted document does not parse");
        }
        check(sameDocument(ini, reread), "the round trip changed the document");
        check(reread.format(lineEnd) == written, "formatting again changed the text");
    }

    // Every stored option reads back through get(), in any case of its name, and set() keeps the
    // document writable.
    for (const auto& section : ini.sections()) {
        for (const auto& option : section.options) {
            std::string upper = option.name;
            for (char& c : upper) {
                c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            }
            const auto value = ini.get(section.name, upper);
            check(value && *value == option.value, "get() misses a stored option");
        }
    }
    IniFile changed = ini;
    changed.set("kb", "Key-Up-Delay-Ms", "1500");
    changed.merge(ini);
    try {
        (void)IniFile::parse(changed.format("\n"), "changed");
    } catch (const mallorin::ValueError&) {
        check(false, "a changed document does not parse");
    }
    return 0;
}
