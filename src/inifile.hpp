#pragma once
// An ordered INI document: the settings file's sections and options in the order in which they
// first entered. Section names are held and compared exactly; option names are held in lower case
// and compared without regard to case.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

class IniFile {
public:
    struct Option {
        std::string name;   ///< lower case
        std::string value;  ///< the value text, blanks around it removed
    };
    struct Section {
        std::string name;             ///< exactly as written
        std::vector<Option> options;  ///< in order of entry
    };

    /// Reads the file at `path`. Nothing when it cannot be opened (it does not exist, say). Throws
    /// mallorin::ValueError naming the file and line when the text is not INI.
    static std::optional<IniFile> read(const std::filesystem::path& path);

    /// Parses INI text (LF or CR LF line ends); `source` names it in error messages.
    /// Throws mallorin::ValueError.
    static IniFile parse(std::string_view text, std::string_view source);

    /// Every section of `other` that this one lacks is added after the existing ones; every option
    /// of `other` is set in its section (replaced in place, or added after the others).
    void merge(const IniFile& other);

    /// The value text of `option` in `section`, if both exist.
    std::optional<std::string_view> get(std::string_view section, std::string_view option) const;

    /// Stores `value` under `option` of `section`, adding the section or option at the end if new.
    void set(std::string_view section, std::string_view option, std::string value);

    /// The whole document in the written format: "[name]", then "name = value" lines, then an
    /// empty line, for each section; lines end with `lineEnd`.
    std::string format(std::string_view lineEnd) const;

    /// Replaces the file at `path` with format(platform line end) in one rename, so that the file
    /// is never half-written. Throws std::filesystem::filesystem_error; the old file then stays.
    void write(const std::filesystem::path& path) const;

    const std::vector<Section>& sections() const noexcept { return sections_; }

private:
    std::vector<Section> sections_;  ///< in order of entry
};

/// The platform's text line end: CR LF on Windows, LF elsewhere.
std::string_view platformLineEnd() noexcept;

/// A boolean option's text: "1", "yes", "true", "on" and "0", "no", "false", "off", in any case.
std::optional<bool> parseIniBoolean(std::string_view text);

/// An integer option's text: an optional sign and decimal digits, within 64 bits.
std::optional<long long> parseIniInteger(std::string_view text);

}  // namespace tarnwick
