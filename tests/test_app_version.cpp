// Version block: found in the executables and in files that contain it, its lookups, and the about texts.
#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QTemporaryDir>
#include <QTime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/version.h"

namespace {

// Most tests here start from TestData, which takes these strings, turn it into bytes with
// BuildVersionBlock, pad the bytes with Embed, store them with Write and read the file back
// through ReadVersionInfo and AboutTexts. The rest parse a block directly in memory, read the test
// executable itself, or check the build date and the startup title. "Testgerät" has a non-ASCII
// letter, so comparisons with it go through QString::fromUtf8.
constexpr tVersionString kStrings[] = {
    {"FileDescription", "Testgerät"},
    {"LegalCopyright", "Beispiel GmbH"},
    {"Entwickler", "M. Muster"},
};

tVersionData TestData() {
    tVersionData d;
    d.FileVersionMS = (9u << 16) | 8u;
    d.FileVersionLS = (7u << 16) | 6u;
    d.ProductVersionMS = (1u << 16) | 2u;
    d.ProductVersionLS = (3u << 16) | 4u;
    d.Strings = kStrings;
    return d;
}

class VersionFile : public ::testing::Test {
protected:
    // Writes prefix, block and suffix into a file; returns its path.
    QString Write(const std::vector<uint8_t>& content, const char* name = "prog") {
        // With the default name, a second call in the same test replaces the first file, since
        // WriteOnly truncates. The file is closed when this function returns, so the bytes are on
        // disk before the caller reads the path.
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(content.data()), static_cast<qint64>(content.size()));
        return path;
    }
    // The filler puts the block at offset 4096 by default and leaves 1000 zero bytes behind it, so
    // it can be found neither at the start nor by counting back from the end.
    static std::vector<uint8_t> Embed(const std::vector<uint8_t>& block, std::size_t before = 4096) {
        std::vector<uint8_t> out;
        out.reserve(before + block.size() + 1000);
        out.insert(out.end(), before, 0xCC);
        out.insert(out.end(), block.begin(), block.end());
        out.insert(out.end(), 1000, 0x00);
        return out;
    }
    // googletest builds a new fixture for every test, so files of one test are never seen by
    // another; the folder goes with the fixture.
    QTemporaryDir dir_;
};

} // namespace

TEST(VersionBlock, TheProgramCarriesItsBlock) {
    auto block = tVersionBlock::FromFile(QCoreApplication::applicationFilePath());
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(block.has_value());
    // These values come from the version block built into the test executable, so they have to
    // change together with it.
    EXPECT_EQ(GetFixedVersion(*block), "1.1.2.19");
    EXPECT_FALSE(IsPreRelease(*block));
    EXPECT_EQ(GetVersionString(*block, "FileDescription"), "Pelmora J1939");
    EXPECT_EQ(GetVersionString(*block, "FileVersion"), "1.1.2.19");
    EXPECT_EQ(GetVersionString(*block, "ProductVersion"), "1.0.0.0");
    EXPECT_EQ(GetVersionString(*block, "CompanyName"), "Vexlor");
    EXPECT_EQ(GetVersionString(*block, "LegalCopyright"), "Vexlor");
    // A name that the block lacks gives an empty string here, not the kNoVersionInfo text.
    EXPECT_EQ(GetVersionString(*block, "Entwickler"), "");
    EXPECT_EQ(GetVersionString(*block, "legalcopyright"), "Vexlor"); // names ignore case
    // Two little-endian words, 0x0407 and 0x04E4, which together name the string table "040704E4".
    EXPECT_EQ(block->Query("VarFileInfo\\Translation"), std::string("\x07\x04\xE4\x04", 4));

    const tAboutTexts texts = AboutTexts(ReadVersionInfo(QCoreApplication::applicationFilePath()));
    EXPECT_EQ(texts.ProjectName, "Pelmora J1939");
    EXPECT_EQ(texts.Copyright, QString::fromUtf8("© Vexlor"));
    // Taken from the fixed version, not from the "ProductVersion" string, which says 1.0.0.0.
    EXPECT_EQ(texts.Version, "Version: 1.1.2.19");
    EXPECT_EQ(texts.Developer, "");
    EXPECT_EQ(texts.AutoUpdate, "");
}

TEST_F(VersionFile, FoundBehindDecoysAndReadBack) {
    const std::vector<uint8_t> block = BuildVersionBlock(TestData());
    // A copy with a broken checksum and a copy cut short come first; only the intact one counts.
    std::vector<uint8_t> broken = block;
    // XOR with 0xFF changes the byte whatever its value, while the length stays the same.
    broken[broken.size() / 2] ^= 0xFF;
    const std::vector<uint8_t> tail = Embed(block);
    std::vector<uint8_t> content;
    content.reserve(40 + broken.size() + tail.size());
    // The file holds 40 bytes of a block, the whole broken copy, 4096 filler bytes, the intact
    // block and 1000 zeros. The search has to go on after both rejected candidates to get to the
    // intact one.
    content.insert(content.end(), block.begin(), block.begin() + 40);
    content.insert(content.end(), broken.begin(), broken.end());
    content.insert(content.end(), tail.begin(), tail.end());
    const QString path = Write(content);

    // The second path differs from the file, hence IsMainModule is false. "Title" is only the
    // fallback for the project name and loses to the description.
    const tVersionInfo info = ReadVersionInfo(path, "/somewhere/else", "Title");
    EXPECT_FALSE(info.IsMainModule);
    EXPECT_EQ(info.Version, "1.2.3.4"); // the fixed product version, not the file version
    EXPECT_EQ(info.Copyright, "Beispiel GmbH");
    EXPECT_EQ(info.Developer, "M. Muster");
    EXPECT_EQ(info.Description, QString::fromUtf8("Testgerät"));
    EXPECT_EQ(info.ProjectName, QString::fromUtf8("Testgerät"));
    EXPECT_FALSE(info.PreRelease);
    EXPECT_EQ(AboutTexts(info).Developer, "Entwickler: M. Muster");
}

TEST_F(VersionFile, FileWithoutBlockHasNoVersionInfo) {
    std::vector<uint8_t> block = BuildVersionBlock(TestData());
    block[block.size() - 1] ^= 0x01; // checksum off: not a block
    const QString path = Write(Embed(block));
    // An existing file without a valid block and a file that was never created must give the same
    // result.
    for (const QString& file : {path, dir_.filePath("missing")}) {
        const tVersionInfo info = ReadVersionInfo(file, file, "Prog");
        EXPECT_EQ(info.Version, kNoVersionInfo);
        EXPECT_EQ(info.Copyright, kNoVersionInfo);
        EXPECT_EQ(info.Developer, kNoVersionInfo);
        EXPECT_EQ(info.Description, kNoVersionInfo);
        EXPECT_EQ(info.ProjectName, "Prog");
        const tAboutTexts texts = AboutTexts(info);
        EXPECT_EQ(texts.Version, "(Keine Versionsinfo)");
        EXPECT_EQ(texts.Copyright, "");
        EXPECT_EQ(texts.Developer, "");
    }
}

TEST_F(VersionFile, AboutTextRules) {
    struct Case {
        const char* what;
        uint32_t flags, mask;
        std::vector<tVersionString> strings;
        const char* version;
        const char* copyright;
        const char* developer;
        const char* project;
    };
    // The second case shows that the mask is not applied: 0x2 & 0x0 is 0, yet the text says
    // Testversion. In the third, 0x1 | 0x4 leaves bit 0x2 clear. "Ann\0Bob" needs its explicit
    // length of 7, or the view would already end at "Ann" and the case would prove nothing.
    const std::vector<Case> cases = {
        {"pre-release", 0x2, 0x3F, {{"FileDescription", "X"}}, "Version: 1.2.3.4 (Testversion)", "", "", "X"},
        {"pre-release bit outside the mask", 0x2, 0x0, {}, "Version: 1.2.3.4 (Testversion)", "", "", "Title"},
        {"other flags", 0x1 | 0x4, 0x3F, {}, "Version: 1.2.3.4", "", "", "Title"},
        {"no-information values are missing",
         0,
         0x3F,
         {{"LegalCopyright", "(Keine Versionsinfo)"}, {"Entwickler", "(Keine Versionsinfo)"}},
         "Version: 1.2.3.4",
         "",
         "",
         "Title"},
        {"empty description keeps the title",
         0,
         0x3F,
         {{"FileDescription", ""}, {"LegalCopyright", "A&B"}},
         "Version: 1.2.3.4",
         "© A&B",
         "",
         "Title"},
        {"value up to its zero",
         0,
         0x3F,
         {{"Entwickler", std::string_view("Ann\0Bob", 7)}},
         "Version: 1.2.3.4",
         "",
         "Entwickler: Ann",
         "Title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tVersionData d = TestData();
        d.FileFlags = c.flags;
        d.FileFlagsMask = c.mask;
        d.Strings = c.strings;
        const QString path = Write(Embed(BuildVersionBlock(d)));
        const tAboutTexts texts = AboutTexts(ReadVersionInfo(path, path.toUpper(), "Title"));
        EXPECT_EQ(texts.Version, c.version);
        EXPECT_EQ(texts.Copyright, QString::fromUtf8(c.copyright));
        EXPECT_EQ(texts.Developer, c.developer);
        EXPECT_EQ(texts.ProjectName, c.project);
    }
}

TEST_F(VersionFile, TranslationDecidesTheStringTable) {
    // The byte vector is gone once parse returns, so the lookups below rely on the result not
    // pointing into it.
    auto parse = [](const tVersionData& data) {
        const std::vector<uint8_t> bytes = BuildVersionBlock(data);
        return tVersionBlock::Find(bytes.data(), bytes.size());
    };
    tVersionData d = TestData();
    d.Translation = 0x04B00409; // 0409 04B0: another table than the block's "040704E4"
    auto other = parse(d);
    ASSERT_TRUE(other.has_value());
    // The string is in the block, but under a table the translation does not name; there is no
    // fallback to it.
    EXPECT_EQ(GetVersionString(*other, "LegalCopyright"), "");

    // The low word 0409 comes first in the name, then the high word 04B0, so table and translation
    // now agree.
    d.TableName = "040904B0";
    auto matching = parse(d);
    ASSERT_TRUE(matching.has_value());
    EXPECT_EQ(GetVersionString(*matching, "LegalCopyright"), "Beispiel GmbH");

    // The table keeps its name, but without a translation nothing leads to it. Without the fixed
    // part, the version is the marker text and the pre-release flag reads as unset.
    d.HasTranslation = false;
    d.HasFixed = false;
    auto bare = parse(d);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(GetVersionString(*bare, "LegalCopyright"), "");
    EXPECT_EQ(GetFixedVersion(*bare), "(Keine Versionsinfo)");
    EXPECT_FALSE(IsPreRelease(*bare));
}

TEST_F(VersionFile, BuildDateIsTheFilesModificationTime) {
    const QString path = Write({1, 2, 3});
    QFile file(path);
    // ReadWrite keeps the content; setFileTime needs the file open.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QDateTime stamp(QDate(2024, 3, 5), QTime(14, 7, 33));
    ASSERT_TRUE(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    file.close();
    // Seconds come back in steps of two, rounded down: 33 becomes 32. The text below drops them
    // altogether, and a missing file gives day zero of OLE dates, 30.12.1899.
    EXPECT_EQ(GetBuildDate(path), QDateTime(QDate(2024, 3, 5), QTime(14, 7, 32)));
    EXPECT_EQ(BuildDateText(GetBuildDate(path)), "Erstellt am: 05.03.2024 14:07");
    EXPECT_EQ(BuildDateText(GetBuildDate(dir_.filePath("missing"))), "Erstellt am: 30.12.1899 00:00");
}

TEST(VersionBlock, StartupTitle) {
    // The name is cut at its first dot, not its last, and letters after the first become lower
    // case. The first letter stays as it is, which is why "pelmora-j1939" is not capitalised.
    EXPECT_EQ(StartupTitle("/opt/bin/PELMORA.J1939.exe"), "Pelmora");
    EXPECT_EQ(StartupTitle("/usr/bin/pelmora-j1939"), "pelmora-j1939");
    EXPECT_EQ(StartupTitle("/x/P"), "P");
}
