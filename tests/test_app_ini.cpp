// The INI reader: names without regard to case, sections apart, numbers and booleans, and the encodings
// Windows editors write.
#include <gtest/gtest.h>

#include <QStringEncoder>
#include <filesystem>
#include <optional>
#include <string>

#include "app/ini.h"
#include "tests/config_folders.h"

namespace fs = std::filesystem;

namespace {

using IniTest = ConfigFoldersTest;

} // namespace

TEST_F(IniTest, Booleans) {
    struct Case {
        const char* Value;
        bool Expected; // with the default false
    };
    const Case cases[] = {
        {"0", false},           {"yes", false}, {"true", false}, {"", false},          {"0x0", false},
        {"0x", false},          {"1x", false},  {"0x1G", false}, {"1 2", false},       {"2147483648", false},
        {"0x100000000", false}, {"1", true},    {"-1", true},    {"0x10", true},       {"0X10", true},
        {"+7", true},           {"007", true},  {"\"1\"", true}, {"2147483647", true}, {"-2147483648", true},
        {"0xFFFFFFFF", true},
    };
    for (const Case& c : cases) {
        const std::string path =
            WriteFile("bool.ini", std::string("[Vexlor]\nEntwicklung=") + c.Value + "\n");
        const IniFile ini(path);
        EXPECT_EQ(ini.ReadBool("Vexlor", "Entwicklung", false), c.Expected) << '"' << c.Value << '"';
    }
    // A text that is no integer gives the default, whatever it is; a valid 0 does not.
    const IniFile yes(WriteFile("yes.ini", "[Vexlor]\nEntwicklung=yes\n"));
    EXPECT_TRUE(yes.ReadBool("Vexlor", "Entwicklung", true));
    const IniFile zero(WriteFile("zero.ini", "[Vexlor]\nEntwicklung=0\n"));
    EXPECT_FALSE(zero.ReadBool("Vexlor", "Entwicklung", true));
}

TEST_F(IniTest, NamesAreCaseInsensitiveAndSectionsSeparate) {
    const std::string path = WriteFile("case.ini", "\xEF\xBB\xBF; comment\r\n"
                                                   "[Other]\r\n"
                                                   "Entwicklung=1\r\n"
                                                   "Bus=wrong\r\n"
                                                   "[ vexLOR ]\r\n"
                                                   "  ENTWICKLUNG = 1 \r\n"
                                                   "bus = socketcan:can0\r\n"
                                                   "bus = second\r\n");
    const IniFile ini(path);
    EXPECT_TRUE(ini.ReadBool("Vexlor", "Entwicklung", false));
    EXPECT_EQ(ini.ReadString("VEXLOR", "Bus"), "socketcan:can0");
    EXPECT_EQ(ini.ReadString("Vexlor", "Missing"), std::nullopt);
    EXPECT_EQ(ini.ReadString("Nowhere", "Bus"), std::nullopt);

    const IniFile other(WriteFile("other.ini", "[Other]\nEntwicklung=1\n"));
    EXPECT_FALSE(other.ReadBool("Vexlor", "Entwicklung", false));
    const IniFile missing(root + "/does-not-exist.ini");
    EXPECT_FALSE(missing.ReadBool("Vexlor", "Entwicklung", false));
    EXPECT_FALSE(fs::exists(root + "/does-not-exist.ini")); // reading creates nothing
}

TEST_F(IniTest, FilesInUtf16AndUtf32WithByteOrderMarkAreRead) {
    const QString text =
        QStringLiteral("; Einstellungen für Süd\r\n[Vexlor]\r\nEntwicklung=1\r\nBus=süd:can0\r\n");
    const QStringConverter::Encoding encodings[] = {QStringConverter::Utf8, QStringConverter::Utf16LE,
                                                    QStringConverter::Utf16BE, QStringConverter::Utf32LE,
                                                    QStringConverter::Utf32BE};
    for (const QStringConverter::Encoding encoding : encodings) {
        for (const bool bom : {true, false}) {
            if (!bom && encoding != QStringConverter::Utf8) continue; // without a mark only UTF-8
            QStringEncoder encode(encoding,
                                  bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
            const QByteArray bytes = encode(text);
            const std::string path = WriteFile("encoded.ini", bytes.toStdString());
            const IniFile ini(path);
            const std::string name =
                QStringConverter::nameForEncoding(encoding) + std::string(bom ? " BOM" : "");
            EXPECT_TRUE(ini.ReadBool("Vexlor", "Entwicklung", false)) << name;
            EXPECT_EQ(ini.ReadString("Vexlor", "Bus"), "s\xC3\xBC"
                                                       "d:can0")
                << name;
        }
    }
}
