#pragma once
// The INI format of the settings files: reading a file, and the rules for its text and numbers that the
// writer of the user's file shares.
#include <cstdint>
#include <optional>
#include <string>

// A read-only INI file: section and key names compared without regard to case.
class IniFile {
public:
    // A missing or unreadable file reads as empty. UTF-8 (with or without byte-order mark); UTF-16 and
    // UTF-32 with a byte-order mark, as Windows editors write them.
    explicit IniFile(const std::string& path);
    // The same from the file's bytes.
    static IniFile FromBytes(const std::string& bytes);
    std::optional<std::string> ReadString(const std::string& section, const std::string& key) const;
    // Decimal, or hexadecimal when longer than two characters and starting with 0x/0X; non-zero = true;
    // anything else gives the default.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;

private:
    IniFile() = default;
    std::string text_;
};

// An INI file's bytes as UTF-8 text: a UTF-8 byte-order mark dropped, UTF-16 and UTF-32 with one decoded.
std::string IniText(const std::string& bytes);

// A 32-bit integer text: decimal with optional sign, or hexadecimal after "0x"/"0X" (up to 32 bits, read as
// two's complement). nullopt for anything else, also for a value beyond 32 bits.
std::optional<int64_t> IniInteger(const std::string& text);
