#pragma once
// Version information of the programs: a data block embedded in every executable (section
// ".pelmora_version", found on disk by its marker) and the lookups the about box uses.
//
// Block layout, all numbers least significant byte first:
//   marker           16 bytes, kVersionMarkerSize
//   total size       u32, the whole block from the marker on
//   present          u32, bit 0 the fixed version record, bit 1 the translation entry
//   fixed record     13 x u32: signature 0xFEEF04BD, structure version, file version MS/LS, product
//                    version MS/LS, flags mask, flags, OS, type, subtype, date MS/LS
//   translation      u32, language in the low and code page in the high 16 bits
//   string table     u16 name length, name (for example "040704E4"), u16 count, then per string
//                    u16 key length, key, u16 value length, value (UTF-8)
//   checksum         u32, FNV-1a over everything after the marker and before the checksum
#include <QDateTime>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The text for information that is missing.
constexpr const char* kNoVersionInfo = "(Keine Versionsinfo)";

constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr uint32_t kFlagPreRelease = 0x2;
constexpr std::size_t kVersionMarkerSize = 16;

struct tVersionString {
    std::string_view Key;
    std::string_view Value;
};

// What goes into a version block.
struct tVersionData {
    bool HasFixed = true;
    uint32_t FileVersionMS = 0, FileVersionLS = 0;
    uint32_t ProductVersionMS = 0, ProductVersionLS = 0;
    uint32_t FileFlagsMask = 0x3F;
    uint32_t FileFlags = 0;
    bool HasTranslation = true;
    uint32_t Translation = 0x04E40407; // language 0x0407, code page 0x04E4
    std::string_view TableName = "040704E4";
    std::span<const tVersionString> Strings;
};

// The version data of this build: 1.1.2.19, "Pelmora J1939", "Vexlor".
const tVersionData& ProgramVersionData();
// "1.1.2.19": the product version of this build, for --version.
std::string ProgramVersionText();

// The serialized block for data, as the executables carry it. Tests write it into files.
std::vector<uint8_t> BuildVersionBlock(const tVersionData& data);

// A parsed version block.
class tVersionBlock {
public:
    struct Fixed {
        uint32_t Signature = 0, StrucVersion = 0;
        uint32_t FileVersionMS = 0, FileVersionLS = 0;
        uint32_t ProductVersionMS = 0, ProductVersionLS = 0;
        uint32_t FileFlagsMask = 0, FileFlags = 0;
        uint32_t FileOS = 0, FileType = 0, FileSubtype = 0;
        uint32_t FileDateMS = 0, FileDateLS = 0;
    };

    // The first valid block in bytes, or nothing.
    static std::optional<tVersionBlock> Find(const uint8_t* bytes, std::size_t size);
    // The block embedded in the file, or nothing (also when the file cannot be read).
    static std::optional<tVersionBlock> FromFile(const QString& fileName);

    // The value of a query path: "\" the fixed record, "VarFileInfo\Translation" (also with a leading
    // "\") the translation entry, "\StringFileInfo\<table>\<key>" a string. Names compare without
    // regard to case. Nothing when the path is not in the block.
    std::optional<std::string> Query(std::string_view path) const;
    std::optional<Fixed> FixedInfo() const;

private:
    std::optional<Fixed> fixed_;
    std::optional<uint32_t> translation_;
    std::string tableName_;
    std::vector<std::pair<std::string, std::string>> strings_;
};

// The string key from the block's first translation's string table; empty when missing.
std::string GetVersionString(const tVersionBlock& block, std::string_view key);
// The fixed product version as "%d.%d.%d.%d", or "(Keine Versionsinfo)".
std::string GetFixedVersion(const tVersionBlock& block);
// The pre-release bit of the fixed file flags (without the mask); false without a fixed record.
bool IsPreRelease(const tVersionBlock& block);

// The fields the about box shows.
struct tVersionInfo {
    bool IsMainModule = false;
    QString ProjectName;
    QString Version = kNoVersionInfo;
    QString Copyright = kNoVersionInfo;
    QString Developer = kNoVersionInfo;
    QString Description = kNoVersionInfo;
    bool PreRelease = false;
    QDateTime BuildDate;
};

// The title a program has before it sets one: the executable's file name up to its first ".", every
// character after the first in lower case.
QString StartupTitle(const QString& exePath);

// Last-modification time of the file, local time, whole seconds rounded down to even ones; the zero
// date-time (30.12.1899 00:00) when the file does not exist.
QDateTime GetBuildDate(const QString& fileName);

// Reads fileName's version block. exePath is the running executable: when fileName names it (letter
// case ignored) the project name starts as title, else empty; a non-empty "FileDescription" replaces it.
tVersionInfo ReadVersionInfo(const QString& fileName, const QString& exePath, const QString& title);
// The same for the running executable (QCoreApplication::applicationFilePath()) and its start-up title.
tVersionInfo ReadVersionInfo(const QString& fileName);

// "Erstellt am: dd.MM.yyyy HH:mm"
QString BuildDateText(const QDateTime& date);

// The label texts of the about box.
struct tAboutTexts {
    QString ProjectName; // the project name as read
    QString Copyright;   // "© " + copyright, or empty when missing
    QString Version;     // "Version: 1.1.2.19" (+ " (Testversion)"), or "(Keine Versionsinfo)"
    QString Developer;   // "Entwickler: " + developer, or empty when missing
    QString BuildDate;   // BuildDateText
    QString AutoUpdate;  // always empty
};
tAboutTexts AboutTexts(const tVersionInfo& info);
