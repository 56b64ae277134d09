// Version information: the block embedded in the executables and its lookups.
#include "app/version.h"

#include <QtEndian>

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <algorithm>
#include <array>
#include <cstring>

namespace {

// The marker is kept scrambled in the program text so that only real blocks carry it in plain form.
constexpr std::array<uint8_t, kVersionMarkerSize> kScrambledMarker = {
    'P' ^ 0x5A, 'E' ^ 0x5A, 'L' ^ 0x5A, 'M' ^ 0x5A, 'O' ^ 0x5A, 'R' ^ 0x5A, 'A' ^ 0x5A, '_' ^ 0x5A,
    'V' ^ 0x5A, 'E' ^ 0x5A, 'R' ^ 0x5A, 'S' ^ 0x5A, 'I' ^ 0x5A, 'O' ^ 0x5A, 'N' ^ 0x5A, 0x01 ^ 0x5A};

// Undoes the XOR for one byte: 'P' is 0x50, stored as 0x0A, and 0x0A ^ 0x5A gives 0x50 again.
// Writer and search both take the marker from here, so they cannot drift apart.
constexpr uint8_t MarkerByte(std::size_t i) {
    return static_cast<uint8_t>(kScrambledMarker[i] ^ 0x5A);
}

constexpr uint32_t kPresentFixed = 0x1;
constexpr uint32_t kPresentTranslation = 0x2;
constexpr std::size_t kFixedWords = 13;
// Marker, size, present, fixed record, translation, ..., checksum.
constexpr std::size_t kMinBlockSize = kVersionMarkerSize + 4 + 4 + kFixedWords * 4 + 4 + 2 + 2 + 4;
// Find rejects a larger size field, which bounds how many bytes it hashes for a chance marker
// match.
constexpr std::size_t kMaxBlockSize = 64 * 1024;

constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

// Writes the block into out (or only counts its bytes when out is null); returns its size.
constexpr std::size_t Serialize(const tVersionData& d, uint8_t* out) {
    // Both passes advance pos through the same calls, so the counted size and the written size
    // agree. In the writing pass, out must have room for the size the counting pass returned.
    std::size_t pos = 0;
    auto put8 = [&](uint8_t v) {
        if (out) out[pos] = v;
        ++pos;
    };
    auto put16 = [&](uint16_t v) {
        put8(static_cast<uint8_t>(v));
        put8(static_cast<uint8_t>(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) put8(static_cast<uint8_t>(v >> shift));
    };
    // A text is its u16 byte length followed by the bytes, without a terminator: "Vexlor" becomes
    // 06 00 and six characters.
    auto putText = [&](std::string_view s) {
        put16(static_cast<uint16_t>(s.size()));
        for (char c : s) put8(static_cast<uint8_t>(c));
    };

    for (std::size_t i = 0; i < kVersionMarkerSize; ++i) put8(MarkerByte(i));
    // The total is not known until the strings are written, so the position of its field is
    // remembered and a zero holds the place.
    const std::size_t sizePos = pos;
    put32(0); // total size, patched below
    put32((d.HasFixed ? kPresentFixed : 0) | (d.HasTranslation ? kPresentTranslation : 0));
    const uint32_t fixed[kFixedWords] = {kFixedSignature,
                                         0x00010000,
                                         d.FileVersionMS,
                                         d.FileVersionLS,
                                         d.ProductVersionMS,
                                         d.ProductVersionLS,
                                         d.FileFlagsMask,
                                         d.FileFlags,
                                         0x00040004 /* NT, 32-bit */,
                                         0x1 /* application */,
                                         0,
                                         0,
                                         0};
    // A missing record or translation still takes its full space as zeros. Later fields keep their
    // offsets, and only the present bits tell a missing entry from a zero one.
    for (uint32_t w : fixed) put32(d.HasFixed ? w : 0);
    put32(d.HasTranslation ? d.Translation : 0);
    putText(d.TableName);
    put16(static_cast<uint16_t>(d.Strings.size()));
    for (const tVersionString& s : d.Strings) {
        putText(s.Key);
        putText(s.Value);
    }
    // pos stands before the checksum here; the 4 added bytes are the checksum itself, which the
    // total includes.
    const std::size_t total = pos + 4;
    if (out) {
        // The size must be patched before the hash loop, because the hash covers the size field.
        // In the other order the stored checksum would not match what Find computes.
        for (int i = 0; i < 4; ++i) out[sizePos + i] = static_cast<uint8_t>(total >> (8 * i));
        uint32_t hash = kFnvOffset;
        for (std::size_t i = kVersionMarkerSize; i < pos; ++i) hash = (hash ^ out[i]) * kFnvPrime;
        put32(hash);
    } else {
        // The counting pass has no bytes to hash but must still count the checksum.
        pos += 4;
    }
    return pos;
}

constexpr tVersionString kProgramStrings[] = {
    {"Comments", ""},
    {"CompanyName", "Vexlor"},
    {"Entwickler", ""},
    {"FileDescription", "Pelmora J1939"},
    {"FileVersion", "1.1.2.19"},
    {"InternalName", ""},
    {"LegalCopyright", "Vexlor"},
    {"LegalTrademarks", ""},
    {"OriginalFilename", ""},
    {"ProductName", ""},
    {"ProductVersion", "1.0.0.0"},
};

// The halves pack two numbers each: (2 << 16) | 19 is 0x00020013 and reads back as "2.19". The
// about box and --version take the version from these words, not from the version strings above.
constexpr tVersionData kProgramData{
    .HasFixed = true,
    .FileVersionMS = (1u << 16) | 1u,
    .FileVersionLS = (2u << 16) | 19u,
    .ProductVersionMS = (1u << 16) | 1u,
    .ProductVersionLS = (2u << 16) | 19u,
    .FileFlagsMask = 0x3F,
    .FileFlags = 0,
    .HasTranslation = true,
    .Translation = 0x04E40407,
    .TableName = "040704E4",
    .Strings = kProgramStrings,
};

// The size has to be a compile-time constant because it is the length of the array type below;
// hence a counting pass first and a writing pass after it.
constexpr std::size_t kProgramBlockSize = Serialize(kProgramData, nullptr);

constexpr std::array<uint8_t, kProgramBlockSize> MakeProgramBlock() {
    std::array<uint8_t, kProgramBlockSize> block{};
    Serialize(kProgramData, block.data());
    return block;
}

} // namespace

// The block every executable carries. The programs name this symbol at link time, so the object is
// always part of them, and "used"/"retain" keep it through section garbage collection.
extern "C" {
// A const object at namespace scope has internal linkage, even inside extern "C" braces. This
// earlier extern declaration gives the symbol the external linkage that the programs need to name
// it.
extern const std::array<uint8_t, kProgramBlockSize> pelmora_version_block;
// The initializer has to stay a constant expression. If it were computed at start-up, the finished
// block would exist only in memory and a search of the file on disk would not find it.
__attribute__((used, retain, section(".pelmora_version"))) const std::array<uint8_t, kProgramBlockSize>
    pelmora_version_block = MakeProgramBlock();
}

const tVersionData& ProgramVersionData() {
    return kProgramData;
}

std::string ProgramVersionText() {
    const tVersionData& d = ProgramVersionData();
    return std::to_string(d.ProductVersionMS >> 16) + "." + std::to_string(d.ProductVersionMS & 0xFFFF) +
           "." + std::to_string(d.ProductVersionLS >> 16) + "." + std::to_string(d.ProductVersionLS & 0xFFFF);
}

// Uses the same serializer as the embedded block, once to size the vector and once to fill it, so
// both have the same layout.
std::vector<uint8_t> BuildVersionBlock(const tVersionData& data) {
    std::vector<uint8_t> block(Serialize(data, nullptr));
    Serialize(data, block.data());
    return block;
}

namespace {

// A bounds-checked cursor over borrowed bytes, which must outlive it. A read that does not fit
// returns false, and the caller must then stop using the values. pos_ must not pass n_, because
// the checks compute n_ - pos_ unsigned and would wrap.
class Reader {
public:
    Reader(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool u16(uint16_t& v) {
        if (n_ - pos_ < 2) return false;
        v = qFromLittleEndian<uint16_t>(p_ + pos_);
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (n_ - pos_ < 4) return false;
        v = qFromLittleEndian<uint32_t>(p_ + pos_);
        pos_ += 4;
        return true;
    }
    bool text(std::string& s) {
        // The length is consumed even when the text behind it does not fit, so the reader cannot
        // be used to retry after a failure.
        uint16_t len = 0;
        if (!u16(len) || n_ - pos_ < len) return false;
        s.assign(reinterpret_cast<const char*>(p_ + pos_), len);
        pos_ += len;
        return true;
    }
    std::size_t pos() const { return pos_; }
    // Does not check the bounds itself: callers skip only bytes they already know to be there.
    void skip(std::size_t k) { pos_ += k; }

private:
    const uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

// Folds byte by byte, each as one Latin-1 code point, independent of the locale. The cast to uchar
// keeps bytes above 0x7F from turning into huge code points through a negative char.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return QChar::toLower(static_cast<uchar>(x)) == QChar::toLower(static_cast<uchar>(y));
           });
}

// Gives the raw bytes, not digits: 0x04E40407 becomes 07 04 E4 04. Word32At reverses it and needs
// four bytes from offset on.
std::string Word32(uint32_t v) {
    std::string s(4, '\0');
    qToLittleEndian(v, s.data());
    return s;
}

uint32_t Word32At(const std::string& s, std::size_t offset) {
    return qFromLittleEndian<uint32_t>(s.data() + offset);
}

} // namespace

std::optional<tVersionBlock> tVersionBlock::Find(const uint8_t* bytes, std::size_t size) {
    uint8_t marker[kVersionMarkerSize];
    for (std::size_t i = 0; i < kVersionMarkerSize; ++i) marker[i] = MarkerByte(i);

    const uint8_t* end = bytes + size;
    // Each rejected candidate continues one byte after its marker's start, so a chance match does
    // not hide a valid block further on.
    for (const uint8_t* at = bytes;; ++at) {
        at = static_cast<const uint8_t*>(
            ::memmem(at, static_cast<std::size_t>(end - at), marker, kVersionMarkerSize));
        if (!at) return std::nullopt;
        const std::size_t avail = static_cast<std::size_t>(end - at);
        Reader r(at, avail);
        r.skip(kVersionMarkerSize);
        uint32_t total = 0, present = 0;
        // The lower limit keeps the total - 4 below from wrapping, and the comparison with avail
        // keeps hash and reader inside the buffer when the file is cut short.
        if (!r.u32(total) || total < kMinBlockSize || total > kMaxBlockSize || total > avail) continue;

        // Everything between marker and checksum must hash to the stored checksum.
        uint32_t hash = kFnvOffset;
        for (std::size_t i = kVersionMarkerSize; i < total - 4; ++i) hash = (hash ^ at[i]) * kFnvPrime;
        Reader tail(at + total - 4, 4);
        uint32_t stored = 0;
        tail.u32(stored);
        if (hash != stored) continue;

        // This reader ends before the checksum, so no text length can reach into it. The skip
        // passes the marker and the size field.
        Reader body(at, total - 4);
        body.skip(kVersionMarkerSize + 4);
        // Created anew for each candidate, so strings of a half-parsed one do not carry over.
        tVersionBlock block;
        uint32_t w[kFixedWords] = {};
        uint32_t translation = 0;
        uint16_t count = 0;
        bool ok = body.u32(present);
        for (uint32_t& v : w) ok = ok && body.u32(v);
        ok = ok && body.u32(translation) && body.text(block.tableName_) && body.u16(count);
        for (uint16_t i = 0; ok && i < count; ++i) {
            std::pair<std::string, std::string> kv;
            ok = body.text(kv.first) && body.text(kv.second);
            if (ok) block.strings_.push_back(std::move(kv));
        }
        // The strings must end exactly at the checksum; leftover bytes reject the candidate as
        // much as missing ones do.
        if (!ok || body.pos() != total - 4) continue;
        if (present & kPresentFixed) {
            if (w[0] != kFixedSignature) continue;
            block.fixed_ =
                Fixed{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12]};
        }
        if (present & kPresentTranslation) block.translation_ = translation;
        return block;
    }
}

std::optional<tVersionBlock> tVersionBlock::FromFile(const QString& fileName) {
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const qint64 size = file.size();
    if (size <= 0) return std::nullopt;
    // The mapping can be released right after the search because the block holds its own copies of
    // the texts. When mapping fails, the whole file is read into memory instead.
    if (const uchar* mapped = file.map(0, size)) {
        auto block = Find(mapped, static_cast<std::size_t>(size));
        file.unmap(const_cast<uchar*>(mapped));
        return block;
    }
    const QByteArray all = file.readAll();
    return Find(reinterpret_cast<const uint8_t*>(all.constData()), static_cast<std::size_t>(all.size()));
}

std::optional<std::string> tVersionBlock::Query(std::string_view path) const {
    if (path == "\\") {
        if (!fixed_) return std::nullopt;
        const Fixed& f = *fixed_;
        std::string out;
        // Thirteen words in stored order make a 52-byte result; callers depend on the order.
        for (uint32_t v : {f.Signature, f.StrucVersion, f.FileVersionMS, f.FileVersionLS, f.ProductVersionMS,
                           f.ProductVersionLS, f.FileFlagsMask, f.FileFlags, f.FileOS, f.FileType,
                           f.FileSubtype, f.FileDateMS, f.FileDateLS})
            out += Word32(v);
        return out;
    }
    if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
    if (EqualNoCase(path, "VarFileInfo\\Translation")) {
        if (!translation_) return std::nullopt;
        return Word32(*translation_);
    }
    constexpr std::string_view prefix = "StringFileInfo\\";
    if (path.size() <= prefix.size() || !EqualNoCase(path.substr(0, prefix.size()), prefix))
        return std::nullopt;
    path.remove_prefix(prefix.size());
    // "040704E4\LegalCopyright" splits at the first backslash into table and key, so a key may
    // itself contain backslashes. With duplicate keys the first one wins.
    const std::size_t sep = path.find('\\');
    if (sep == std::string_view::npos || !EqualNoCase(path.substr(0, sep), tableName_)) return std::nullopt;
    const std::string_view key = path.substr(sep + 1);
    for (const auto& [k, v] : strings_)
        if (EqualNoCase(k, key)) return v;
    return std::nullopt;
}

std::optional<tVersionBlock::Fixed> tVersionBlock::FixedInfo() const {
    return fixed_;
}

std::string GetVersionString(const tVersionBlock& block, std::string_view key) {
    std::string language;
    if (auto translation = block.Query("VarFileInfo\\Translation"); translation && translation->size() >= 4) {
        // Eight hex digits of the first entry, halves swapped: language first, then code page.
        const uint32_t entry = Word32At(*translation, 0);
        // 0x04E40407 becomes 0x040704E4 and so "040704E4", the table name. Without a translation
        // the name stays empty and matches only a table with an empty name.
        language = QString::asprintf("%08X", (entry << 16) | (entry >> 16)).toStdString();
    }
    std::string path = "\\StringFileInfo\\" + language + "\\";
    path.append(key);
    auto value = block.Query(path);
    if (!value) return {};
    // Cuts the value at an embedded zero byte; without one, find returns npos and the whole value
    // is kept.
    return value->substr(0, value->find('\0'));
}

std::string GetFixedVersion(const tVersionBlock& block) {
    auto fixed = block.FixedInfo();
    if (!fixed) return kNoVersionInfo;
    return QString::asprintf("%d.%d.%d.%d", fixed->ProductVersionMS >> 16, fixed->ProductVersionMS & 0xFFFF,
                             fixed->ProductVersionLS >> 16, fixed->ProductVersionLS & 0xFFFF)
        .toStdString();
}

bool IsPreRelease(const tVersionBlock& block) {
    auto fixed = block.FixedInfo();
    return fixed && (fixed->FileFlags & kFlagPreRelease) != 0;
}

QString StartupTitle(const QString& exePath) {
    QString name = QFileInfo(exePath).fileName();
    // "PELMORA.v2.exe" gives "PELMORA" here and "Pelmora" below. The first character keeps its
    // case, and a name that starts with a dot gives an empty title.
    name = name.left(name.indexOf('.') < 0 ? name.size() : name.indexOf('.'));
    if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
    return name;
}

QDateTime GetBuildDate(const QString& fileName) {
    const QFileInfo info(fileName);
    if (!info.exists()) return QDateTime(QDate(1899, 12, 30), QTime(0, 0));
    QDateTime modified = info.lastModified().toLocalTime();
    const QTime t = modified.time();
    // Clearing the lowest bit turns second 37 into 36; building a new QTime also drops the
    // milliseconds.
    modified.setTime(QTime(t.hour(), t.minute(), t.second() & ~1));
    return modified;
}

tVersionInfo ReadVersionInfo(const QString& fileName, const QString& exePath, const QString& title) {
    tVersionInfo info;
    // Compares the path texts only, so a relative path or a link to the same executable does not
    // count as the main module.
    info.IsMainModule = fileName.compare(exePath, Qt::CaseInsensitive) == 0;
    info.ProjectName = info.IsMainModule ? title : QString();
    info.BuildDate = GetBuildDate(fileName);
    // Without a block the fields keep the no-information text. With one, a missing string becomes
    // empty instead, so AboutTexts has to handle both.
    if (auto block = tVersionBlock::FromFile(fileName)) {
        info.Version = QString::fromStdString(GetFixedVersion(*block));
        info.Copyright = QString::fromStdString(GetVersionString(*block, "LegalCopyright"));
        info.Developer = QString::fromStdString(GetVersionString(*block, "Entwickler"));
        info.PreRelease = IsPreRelease(*block);
        info.Description = QString::fromStdString(GetVersionString(*block, "FileDescription"));
        if (!info.Description.isEmpty()) info.ProjectName = info.Description;
    }
    return info;
}

tVersionInfo ReadVersionInfo(const QString& fileName) {
    // Needs the QCoreApplication object to exist already.
    const QString exe = QCoreApplication::applicationFilePath();
    return ReadVersionInfo(fileName, exe, StartupTitle(exe));
}

QString BuildDateText(const QDateTime& date) {
    // The quotes keep the letters of the German words from being read as format codes.
    return date.toString("'Erstellt am: 'dd.MM.yyyy HH:mm");
}

tAboutTexts AboutTexts(const tVersionInfo& info) {
    // A value that is missing, or that carries the no-information text itself, leaves its line empty.
    auto present = [](const QString& value) { return !value.isEmpty() && value != kNoVersionInfo; };
    tAboutTexts texts;
    texts.ProjectName = info.ProjectName;
    // The test-version suffix is added only to a real version, never to the no-information text.
    texts.Version = info.Version != kNoVersionInfo
                        ? QString("Version: %1").arg(info.Version) + (info.PreRelease ? " (Testversion)" : "")
                        : QString(kNoVersionInfo);
    if (present(info.Copyright)) texts.Copyright = QString::fromUtf8("© ") + info.Copyright;
    if (present(info.Developer)) texts.Developer = QString("Entwickler: %1").arg(info.Developer);
    texts.BuildDate = BuildDateText(info.BuildDate);
    return texts;
}
