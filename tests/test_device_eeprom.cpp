// EEPROM checksum, cell checks and image files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "device/eeprom.h"
#include "tests/test_support.h"
#include "util/text.h"

namespace {

// Tests turn a grid of 256 cell texts into a checksum, into bytes to write and into an image file,
// and check what each step accepts, refuses and reports. Most grids come from a function that maps
// a byte index to a value, written as two hex digits; single cells are then overwritten with odd
// or bad text. File tests write raw bytes past the code under test and read them back the same
// way, so that saving and loading are also checked apart from each other. Some tests change
// process-wide settings (file size limit, signal handling, umask) and have to put them back before
// later tests create files.
EepromCells BlockCells(const std::function<uint8_t(int)>& byteAt) {
    EepromCells cells;
    for (int i = 0; i < 256; ++i) cells[static_cast<std::size_t>(i)] = HexText(byteAt(i), 2);
    return cells;
}

// Binary mode keeps CR and LF as they are in the file, so the line ends can be compared. A file
// that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the content is on file before the
// next call reads it. An existing file is truncated but keeps its mode.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Joins count copies of text with CR LF, and finalNewline = false drops only the last line end.
// Lines(256, "") is thus 512 bytes, and Lines(256, "AB", false) is 1022.
std::string Lines(int count, const std::string& text, bool finalNewline = true) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text + (i + 1 < count || finalNewline ? "\r\n" : "");
    return out;
}

} // namespace

// The checksum covers the 35 bytes 0x11 to 0x33, both included. The cases with a lone 1 pin the
// two ends of that range: in byte 0x11 it gives 0xE3, in byte 0x33 it gives 0x9B, while all zeros
// give 0. A range that is one byte short at either end, or a sum that ignores position, would fail
// here.
TEST(Crc8, CheckValueAndChecksumOverBytes11To33) {
    const char* check = "123456789";
    EXPECT_EQ(Crc8(reinterpret_cast<const uint8_t*>(check), std::strlen(check)), 0xEA);

    struct Case {
        std::function<uint8_t(int)> byteAt;
        uint8_t crc;
    };
    const Case cases[] = {
        {[](int) { return uint8_t{0x00}; }, 0x00},
        {[](int) { return uint8_t{0xFF}; }, 0x06},
        {[](int i) { return uint8_t(i == 0x11 ? 1 : 0); }, 0xE3},
        {[](int i) { return uint8_t(i == 0x33 ? 1 : 0); }, 0x9B},
        {[](int i) { return uint8_t(i); }, 0xB0},
        // Bytes outside the block do not count.
        {[](int i) { return uint8_t(i < 0x11 || i > 0x33 ? 0x5A : i); }, 0xB0},
    };
    for (const auto& c : cases) EXPECT_EQ(EepromChecksum(BlockCells(c.byteAt)), c.crc);
    EXPECT_EQ(ChecksumCaption(0xE3), "CRC: $E3");
}

TEST(Crc8, CellTextsAreHexWithoutPrefix) {
    EepromCells cells = BlockCells([](int) { return uint8_t{0}; });
    // "1" has to count like "01": 0xE3 is the checksum of a grid whose only nonzero byte is a 1 at
    // 0x11.
    cells[0x11] = "1";
    EXPECT_EQ(EepromChecksum(cells), 0xE3);
    cells[0x11] = "7";
    const uint8_t seven = EepromChecksum(cells);
    cells[0x11] = "07";
    EXPECT_EQ(EepromChecksum(cells), seven);
    // Byte 0x20 lies inside the summed range, so its text has to be converted. "100" is valid hex
    // but is 256, one more than a byte holds, hence a range error; "##" and the empty text are not
    // numbers at all, hence a conversion error.
    cells[0x20] = "100";
    EXPECT_THROW(EepromChecksum(cells), eRangeError);
    cells[0x20] = "##";
    EXPECT_THROW(EepromChecksum(cells), eConvertError);
    cells[0x20] = "";
    EXPECT_THROW(EepromChecksum(cells), eConvertError);
}

// CellByte reports bad text as nullopt and does not throw. The texts " 1", "-1" and "0x1" are
// listed because the standard strtoul in base 16 would accept them, so a check built on it alone
// would let them through.
TEST(WriteCells, ACellIsAByteOfOneOrTwoHexDigits) {
    const std::pair<const char*, std::optional<uint8_t>> cases[] = {
        {"0", 0x00},          {"7", 0x07},          {"0A", 0x0A},         {"ff", 0xFF},
        {"C3", 0xC3},         {"", std::nullopt},   {"##", std::nullopt}, {"100", std::nullopt},
        {"x1", std::nullopt}, {" 1", std::nullopt}, {"-1", std::nullopt}, {"0x1", std::nullopt}};
    for (const auto& [text, byte] : cases) EXPECT_EQ(CellByte(text), byte) << '"' << text << '"';
}

// The question before an EEPROM write lists the known bytes that change with their old and new values,
// names the bytes written without comparison, and says that byte 0 is not written.
TEST(WritePreview, ListsWhatChangesAndWhatIsNotKnown) {
    std::array<uint8_t, 256> bytes{};
    for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);
    KnownEepromBytes device;
    for (int i = 0; i < 256; ++i) device[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i);

    EepromWritePreview p = PreviewEepromWrite(device, bytes);
    EXPECT_TRUE(p.Changes.empty());
    EXPECT_TRUE(p.Unknown.empty());
    EXPECT_FALSE(p.ByteZeroDiffers);
    EXPECT_EQ(EepromPreviewLines(p, 5),
              (std::vector<std::string>{
                  "No byte differs from what node 5 holds: bytes 01..FF are written unchanged.",
                  "Write bytes 01..FF to node 5?"}));

    // The change at 0x5A is made before the one at 0x11, yet the preview has to list them in
    // ascending byte order. Byte 0 also differs now, but shows up only in ByteZeroDiffers, not in
    // Changes.
    bytes[0x5A] = 0x07;
    bytes[0x11] = 0xEE;
    bytes[0x00] = 0x99;
    // The new values at F0 and F1 still equal what the device held. With the old values unknown
    // they must be listed as Unknown and not be taken for unchanged.
    device[0xF0].reset();
    device[0xF1].reset();
    p = PreviewEepromWrite(device, bytes);
    ASSERT_EQ(p.Changes.size(), 2u);
    EXPECT_EQ(p.Changes[0].Byte, 0x11);
    EXPECT_EQ(p.Changes[0].Old, 0x11);
    EXPECT_EQ(p.Changes[0].New, 0xEE);
    EXPECT_EQ(p.Changes[1].Byte, 0x5A);
    EXPECT_EQ(p.Unknown, (std::vector<uint8_t>{0xF0, 0xF1}));
    EXPECT_TRUE(p.ByteZeroDiffers);
    EXPECT_EQ(EepromPreviewLines(p, 0),
              (std::vector<std::string>{"2 bytes change on node 0:", "  11 (row 1x, column x1): 11 -> EE",
                                        "  5A (row 5x, column xA): 5A -> 07",
                                        "Not read from node 0, written without comparison: F0..F1.",
                                        "Byte 00 is never written.", "Write bytes 01..FF to node 0?"}));

    // A long list is cut (253 known bytes, of which 11 flips back to what the device holds); nothing
    // known: everything is written without comparison.
    for (int i = 1; i < 256; ++i) bytes[static_cast<std::size_t>(i)] ^= 0xFF;
    const std::vector<std::string> lines = EepromPreviewLines(PreviewEepromWrite(device, bytes), 0, 3);
    EXPECT_EQ(lines.front(), "252 bytes change on node 0:");
    EXPECT_EQ(lines[4], "  ... and 249 more");
    const std::vector<std::string> none =
        EepromPreviewLines(PreviewEepromWrite(KnownEepromBytes{}, bytes), 2);
    // With nothing known there is no heading about changes, nor the claim that no byte differs.
    // Byte 0 is left out of the unknown range, which starts at 01, but its own line still appears.
    EXPECT_EQ(none, (std::vector<std::string>{"Not read from node 2, written without comparison: 01..FF.",
                                              "Byte 00 is never written.", "Write bytes 01..FF to node 2?"}));
}

// CheckWriteCells returns the bytes or throws, and the message has to name the cell by row and
// column and quote its text, so that the user can find it in the grid. A bad byte 0 must not block
// the write.
TEST(WriteCells, EveryCellOfBytes1To255IsCheckedFirst) {
    EepromCells cells = BlockCells([](int i) { return uint8_t(i); });
    cells[0] = "##"; // byte 0 is never written
    cells[1] = "a";
    const auto bytes = CheckWriteCells(cells);
    EXPECT_EQ(bytes[1], 0x0A);
    EXPECT_EQ(bytes[255], 0xFF);

    // A bad cell anywhere from byte 01 on, the first as the last, stops the write before anything is sent.
    for (const auto& [byte, cell] :
         {std::pair{0x5A, "row 5x, column xA"}, std::pair{0x01, "row 0x, column x1"},
          std::pair{0xFF, "row Fx, column xF"}})
        for (const std::string bad : {"##", "", "1FF", " 1", "0x1"}) {
            // Each round spoils one cell in a fresh copy, so the message can only refer to that
            // cell. For the empty text the search is for a pair of quotes with nothing between
            // them.
            EepromCells c = cells;
            c[static_cast<std::size_t>(byte)] = bad;
            try {
                CheckWriteCells(c);
                FAIL() << bad;
            } catch (const Exception& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find(cell), std::string::npos) << message;
                EXPECT_NE(message.find("\"" + bad + "\""), std::string::npos) << message;
            }
        }
}

// Each test gets its own fixture object and so its own folder, which QTemporaryDir removes with
// its content when the object is destroyed.
class ImageFile : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::string Path(const char* name) { return (dir.path() + "/" + name).toStdString(); }
};

// An image stores the texts of the cells, not bytes: "##", an empty cell and " 1ff" must survive
// the round trip although they could not be written to a device. Texts are UTF-8 in memory and
// Windows-1252 in the file.
TEST_F(ImageFile, SaveWrites256CrLfLinesAndLoadsBackIdentically) {
    EepromCells cells = BlockCells([](int i) { return uint8_t(255 - i); });
    cells[0x40] = "##";
    cells[0x41] = "";
    cells[0x42] = " 1ff";
    cells[0x43] = "€ü"; // Windows-1252 80 FC
    const std::string path = Path("0 EEPROM.mch");
    SaveImage(path, cells);
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.substr(0, 8), "FF\r\nFE\r\n");
    EXPECT_NE(bytes.find("\r\n\x80\xFC\r\n"), std::string::npos);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "00\r\n");
    EXPECT_EQ(LoadImage(path), cells);

    // A complete read saves as 1024 bytes, a fresh grid as 512.
    SaveImage(path, BlockCells([](int) { return uint8_t{0}; }));
    // 256 lines of two digits plus CR LF are 256 * 4 = 1024 bytes; empty cells leave only the line
    // ends, 256 * 2 = 512.
    EXPECT_EQ(ReadFile(path).size(), 1024u);
    SaveImage(path, EepromCells{});
    EXPECT_EQ(ReadFile(path), Lines(256, ""));
    EXPECT_EQ(LoadImage(path), EepromCells{});
}

// An image needs at least 256 lines. With 255 the load fails, the last line may lack its line end,
// and lines after the 256th are ignored (here 256 + 44 = 300). LF and CR LF may be mixed within
// one file.
TEST_F(ImageFile, LineCountsAndLineEnds) {
    const std::string path = Path("x.mch");
    WriteFile(path, Lines(255, "AB"));
    try {
        LoadImage(path);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Datei zu Ende!");
    }
    WriteFile(path, Lines(256, "AB", false));
    EXPECT_EQ(LoadImage(path)[255], "AB");
    WriteFile(path, Lines(256, "AB") + Lines(44, "CD"));
    EXPECT_EQ(LoadImage(path)[255], "AB");
    WriteFile(path, std::string("1\n") + Lines(255, "cd"));
    const EepromCells lf = LoadImage(path);
    EXPECT_EQ(lf[0], "1");
    EXPECT_EQ(lf[1], "cd");
    EXPECT_THROW(LoadImage(Path("missing.mch")), FileAccessError);
}

TEST_F(ImageFile, FailedSaveKeepsTheExistingImage) {
    const std::string path = Path("keep.mch");
    WriteFile(path, Lines(256, "11"));
    // Let the write fail half-way: the file size limit stops it after 100 bytes.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. It is ignored before
    // the limit is lowered, so that the write fails with an error that SaveImage can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered; an unprivileged process may raise it again up to the hard
    // limit, which the restore below relies on.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(SaveImage(path, BlockCells([](int) { return uint8_t{0x22}; })), Exception);
    // The limit applies to the whole process, so it is restored before anything else is written.
    // EXPECT_THROW above does not leave the test when it fails, so this line is reached either
    // way.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(ReadFile(path), Lines(256, "11"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1); // no temporary left

    EXPECT_THROW(SaveImage(dir.path().toStdString(), EepromCells{}), Exception); // a folder as target
}

// Covers lines over the length limit, input without line ends, and paths that are not regular
// files. All have to end in the same exception type and text, and the load must stop by itself
// even on /dev/zero, which never ends.
TEST_F(ImageFile, WhatIsNoImageFileIsAFileAccessError) {
    // The longest line an image may have is 4096 characters, whatever its line end.
    const std::string longest(4096, '7');
    for (const char* end : {"\r\n", "\n", ""}) { // the last line may also end the file without a line end
        // The file has 1 + 254 + 1 = 256 lines, with the longest line first and last. The first
        // one needs some line end, so "\n" stands in when end is empty.
        WriteFile(Path("longest.mch"), longest + (*end ? end : "\n") + Lines(254, "00") + longest + end);
        const EepromCells cells = LoadImage(Path("longest.mch"));
        EXPECT_EQ(cells[0], longest) << end;
        EXPECT_EQ(cells[255], longest) << end;
    }

    WriteFile(Path("long-first.mch"), std::string(5000, 'A') + "\r\n" + Lines(255, "00"));
    WriteFile(Path("long-last.mch"), Lines(255, "00") + longest + "7\r\n");
    WriteFile(Path("long-lf.mch"), longest + "7\n" + Lines(255, "00"));
    // The inner CR counts as part of the line, making it 4098 characters. If it ended the line,
    // the file would have 257 lines, none too long, and would load.
    WriteFile(Path("long-cr.mch"), longest + "\r7\r\n" + Lines(255, "00")); // a CR inside the line
    WriteFile(Path("binary.mch"), std::string(1 << 20, '\x01'));            // no line end at all
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.mch"));
    // A FIFO that nobody writes to is refused at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo(Path("fifo.mch").c_str(), 0600), 0);
    for (const std::string& path :
         {Path("long-first.mch"), Path("long-last.mch"), Path("long-lf.mch"), Path("long-cr.mch"),
          Path("binary.mch"), Path("folder.mch"), Path("fifo.mch"), std::string("/dev/zero")}) {
        try {
            LoadImage(path);
            ADD_FAILURE() << path << " loaded";
        } catch (const FileAccessError& e) {
            EXPECT_STREQ(e.what(), "File access error") << path;
        } catch (const std::exception& e) {
            ADD_FAILURE() << path << ": " << e.what();
        }
    }
}

namespace {

// A device of Size bytes, 'A' from the start to LineEnd and "00" lines after it, made as they are read, that
// counts the bytes it handed out.
class GeneratedImage : public QIODevice {
public:
    GeneratedImage(qint64 lineEnd, qint64 size) : lineEnd_(lineEnd), size_(size) {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return size_ - taken_ + QIODevice::bytesAvailable(); }
    qint64 Taken() const { return taken_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = std::min(maxSize, size_ - taken_);
        for (qint64 i = 0; i < n; ++i) {
            const qint64 at = taken_ + i;
            data[i] = at < lineEnd_ ? 'A' : "\r\n00"[(at - lineEnd_) % 4];
        }
        taken_ += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    qint64 lineEnd_;
    qint64 size_;
    qint64 taken_ = 0;
};

} // namespace

// An image line of megabytes (a binary file, a stream without line ends) is refused after the first few
// kilobytes: the loader never reads a line whole before it looks at its length.
TEST_F(ImageFile, ALineOfMegabytesIsRefusedBeforeItIsReadWhole) {
    constexpr qint64 kMiB = 1 << 20;
    struct Case {
        const char* Name;
        qint64 LineEnd; // where the first line ends; the device's size beyond it
        qint64 Size;
    };
    const Case cases[] = {
        {"a first line of 16 MiB, then image lines", 16 * kMiB, 16 * kMiB + 256 * 4},
        {"64 MiB without a line end", 64 * kMiB, 64 * kMiB},
    };
    for (const Case& c : cases) {
        GeneratedImage image(c.LineEnd, c.Size);
        EXPECT_THROW(LoadImage(image), FileAccessError) << c.Name;
        EXPECT_LE(image.Taken(), 64 * 1024) << c.Name;
    }
    // The same device with a line of the longest length loads: the bound is the line's, not the device's.
    GeneratedImage longest(4096, 4096 + 256 * 4);
    EXPECT_EQ(LoadImage(longest)[0], std::string(4096, 'A'));
}

// A device that is open but cannot be read (a folder opened as a file: each read fails) is a file access
// error, not an image that ends early.
TEST_F(ImageFile, ADeviceThatCannotBeReadIsAFileAccessError) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.mch"));
    const int fd = ::open(Path("folder.mch").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    QFile folder;
    ASSERT_TRUE(folder.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    try {
        LoadImage(folder);
        ADD_FAILURE() << "a folder loaded";
    } catch (const FileAccessError& e) {
        EXPECT_STREQ(e.what(), "File access error");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "a folder: " << e.what();
    }
}

TEST_F(ImageFile, SaveWritesThroughLinksAndKeepsTheMode) {
    const EepromCells image = BlockCells([](int i) { return uint8_t(i); });
    struct Case {
        const char* Name;
        mode_t Mode;           // of the existing file
        const char* LinkChain; // "" a plain file; else links named here, the last one naming the file
    };
    const Case cases[] = {
        {"private.mch", 0600, ""},
        {"group.mch", 0640, ""},
        {"linked.mch", 0640, "link.mch"},
        {"chained.mch", 0604, "outer.mch,inner.mch"},
    };
    for (const Case& c : cases) {
        const std::string file = Path(c.Name);
        WriteFile(file, "old");
        ASSERT_EQ(::chmod(file.c_str(), c.Mode), 0);
        std::string target = c.Name; // links name their target relative to their folder
        std::string saveTo = file;
        std::vector<std::string> links;
        const QStringList chain = QString(c.LinkChain).split(',', Qt::SkipEmptyParts);
        // Links are created from the file outwards, so the list is walked backwards. For
        // "outer.mch,inner.mch", inner.mch is made first and points to chained.mch, then outer.mch
        // points to inner.mch, and saveTo ends as outer.mch. With an empty chain the loop does not
        // run and the file itself is saved to.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const std::string link = Path(it->toStdString().c_str());
            ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
            links.push_back(link);
            target = it->toStdString();
            saveTo = link;
        }
        SaveImage(saveTo, image);
        EXPECT_EQ(LoadImage(file), image) << c.Name;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permission bits, including setuid,
        // setgid and sticky.
        EXPECT_EQ(st.st_mode & 07777, c.Mode) << c.Name;
        for (const std::string& link : links) {
            // lstat looks at the link itself; stat would follow it and could not show that a save
            // had put a regular file in its place.
            ASSERT_EQ(::lstat(link.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link << " was replaced";
        }
    }

    // A link to a file that does not exist yet creates that file; a new file gets 0666 less the umask.
    ASSERT_EQ(::symlink("created.mch", Path("dangling.mch").c_str()), 0);
    // A fixed umask makes the result predictable: 0666 without the bits of 027 is 0640. It is
    // process-wide, so it is restored right after the save.
    const mode_t oldMask = ::umask(027);
    SaveImage(Path("dangling.mch"), image);
    ::umask(oldMask);
    EXPECT_EQ(LoadImage(Path("created.mch")), image);
    struct stat st {};
    ASSERT_EQ(::lstat(Path("dangling.mch").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(Path("created.mch").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A loop of links is refused, and nothing is created.
    ASSERT_EQ(::symlink("loop-b.mch", Path("loop-a.mch").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a.mch", Path("loop-b.mch").c_str()), 0);
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
    EXPECT_THROW(SaveImage(Path("loop-a.mch"), image), Exception);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System), before);
}

// Saving never turns a device, a FIFO, a socket or a folder into a regular file, also not through a link;
// it says why and leaves nothing behind.
TEST_F(ImageFile, SaveRefusesWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because strcpy also writes the terminating zero. The bind below is what
    // creates the socket's entry in the folder.
    ASSERT_LT(Path("socket").size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, Path("socket").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A device of our own, like /dev/full (where the system lets us make one).
    const bool device = ::mknod(Path("full").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
    ASSERT_EQ(::symlink("fifo", Path("link-to-fifo").c_str()), 0);
    struct Case {
        const char* Name;
        const char* Says;
    };
    std::vector<Case> cases = {
        {"fifo", "a FIFO"}, {"folder", "a folder"}, {"socket", "a socket"}, {"link-to-fifo", "a FIFO"}};
    // Making a device node usually needs privileges, so this case is added only where mknod
    // succeeded.
    if (device) cases.push_back({"full", "a character device"});
    // The System filter makes the listing include FIFOs, sockets and devices, which QDir leaves
    // out otherwise.
    const QStringList before = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
    for (const Case& c : cases) {
        const std::string path = Path(c.Name);
        struct stat was {};
        ASSERT_EQ(::lstat(path.c_str(), &was), 0);
        // Both ways of saving must refuse alike. For link-to-fifo the message quotes the path that
        // was passed in, but describes what the link leads to.
        for (const auto& save : std::vector<std::function<void()>>{
                 [&] { SaveImage(path, EepromCells{}); }, [&] { SaveFileAtomically(path, "a,b\n"); }}) {
            const std::string message = MessageOf(save);
            EXPECT_NE(message.find("\"" + path + "\""), std::string::npos) << message;
            EXPECT_NE(message.find(std::string("it is ") + c.Says + ", not a regular file"),
                      std::string::npos)
                << message;
        }
        struct stat is {};
        ASSERT_EQ(::lstat(path.c_str(), &is), 0);
        // Renaming a new file over the path would leave a different inode number there, so an
        // equal number and mode show that the entry was left alone. For the link, lstat compares
        // the link and not the FIFO.
        EXPECT_EQ(is.st_ino, was.st_ino) << c.Name << " was replaced";
        EXPECT_EQ(is.st_mode, was.st_mode) << c.Name;
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System), before);
    ::close(sock);
}

TEST(Cp1252, MapsTheHighCodesBothWays) {
    EXPECT_EQ(Cp1252ToUtf8("\x80\x9F\xE4"), "€Ÿä");
    EXPECT_EQ(Utf8ToCp1252("€Ÿä"), "\x80\x9F\xE4");
    // A character that Windows-1252 lacks becomes one "?", not one for each of its three UTF-8
    // bytes.
    EXPECT_EQ(Utf8ToCp1252("日"), "?");
    EXPECT_EQ(Utf8ToCp1252("\xC3"), "?"); // cut sequence
}
