// The EEPROM commands: read, write, crc.
#include <QDir>
#include <QFileInfo>

#include "app/filecheck.h"
#include "app/texts.h"
#include "cli/cli.h"
#include "cli/session.h"
#include "device/eeprom.h"
#include "device/transmitter.h"
#include "util/text.h"

namespace cli {

namespace {

// The image of FILE, or UsageError naming it ("File access error", "Datei zu Ende!").
EepromCells LoadImageFile(const std::string& path) {
    // Whatever LoadImage throws becomes a usage error that starts with the path, so both callers
    // stop on a bad file before doing anything else.
    try {
        return LoadImage(path);
    } catch (const std::exception& e) {
        throw UsageError(path + ": " + e.what());
    }
}

// The checksum of the cells, or nullopt when a cell of the block is no hex byte (what names the cell).
std::optional<uint8_t> ChecksumOf(const EepromCells& cells, std::string* what = nullptr) {
    // Both ends are included, which makes 0x33 - 0x11 + 1 = 35 cells. ParseHex serves only as a
    // test and its value is dropped; EepromChecksum runs once all of them have passed. The first
    // bad cell ends the loop, so what names that one alone, and cells outside the block cannot
    // cause nullopt here.
    for (int i = 0x11; i <= 0x33; ++i) {
        try {
            ParseHex(cells[static_cast<std::size_t>(i)], 0xFF);
        } catch (const std::exception& e) {
            if (what)
                *what = "cell " + CellName(i) + " holds \"" + cells[static_cast<std::size_t>(i)] +
                        "\": " + e.what();
            return std::nullopt;
        }
    }
    return EepromChecksum(cells);
}

// The job holds a reference to progress, so the Progress object must outlive every use of the job.
// The total is ignored because the callers give Progress its end value when they construct it.
JobControl ProgressJob(Progress& progress) {
    JobControl job;
    job.Progress = [&progress](int done, int) { progress.Update(done); };
    return job;
}

// Builds a header and 16 rows, with cell index = row * 16 + column: row 3, column A is 3 * 16 + 10
// = 58 = 0x3A.
std::vector<std::string> GridLines(const EepromCells& cells) {
    std::vector<std::string> lines;
    std::string header = "  ";
    for (int c = 0; c < 16; ++c) header += " x" + HexText(static_cast<uint64_t>(c), 1);
    lines.push_back(header);
    for (int r = 0; r < 16; ++r) {
        std::string line = HexText(static_cast<uint64_t>(r), 1) + "x";
        for (int c = 0; c < 16; ++c) {
            std::string cell = cells[static_cast<std::size_t>(r * 16 + c)];
            // Short cells are padded on the left to keep the columns aligned: "A" becomes " A" and
            // an empty cell two blanks. The text is not parsed, so unreadable cells show as they
            // are.
            if (cell.size() < 2) cell.insert(0, 2 - cell.size(), ' ');
            line += " " + cell;
        }
        lines.push_back(line);
    }
    return lines;
}

QJsonArray BytesJson(const EepromCells& cells) {
    QJsonArray bytes;
    for (const auto& cell : cells) {
        try {
            // An unreadable cell becomes null instead of being skipped, so that the array index
            // stays equal to the cell's address.
            bytes.append(static_cast<qint64>(ParseHex(cell, 0xFF)));
        } catch (const std::exception&) {
            bytes.append(QJsonValue());
        }
    }
    return bytes;
}

} // namespace

int CmdEepromRead(Invocation& inv) {
    const Target target = ParseTarget(inv);
    const std::optional<std::string> output = inv.Value("-o");
    if (output) {
        const QFileInfo info(Q(*output));
        if (output->empty() || info.isDir()) throw UsageError("-o " + *output + ": not a file name");
        if (!info.absoluteDir().exists())
            throw UsageError("-o " + *output + ": the folder " + info.absolutePath().toStdString() +
                             " does not exist");
        // A device or a FIFO is refused before the device is asked for a byte, not after the whole read.
        try {
            CheckSaveTarget(*output);
        } catch (const std::exception& e) {
            throw UsageError(e.what());
        }
    }

    Session session(inv, target);
    session.OpenServiceAccess();
    EepromReadResult result;
    {
        Progress progress("Read", 255);
        result = EepromRead(session.Sdo(), ProgressJob(progress));
    }
    std::string crcWhy;
    const std::optional<uint8_t> crc = ChecksumOf(result.Cells, &crcWhy);
    const std::string crcText = crc ? ChecksumCaption(*crc) : kNoChecksumCaption;

    const bool complete = result.Error.empty() && result.BytesRead == 256;
    if (complete && output) {
        try {
            SaveImage(*output, result.Cells);
        } catch (const std::exception& e) {
            throw Failure(kExitDevice, e.what()); // it names the file
        }
    }
    if (!complete) {
        if (!inv.Global.Json) {
            for (const auto& line : GridLines(result.Cells)) Print(line);
            Print(crcText);
        }
        const std::string why =
            result.Error + (output ? "\nImage not saved: the read did not complete." : "");
        if (result.Failure) throw FailureOf(*result.Failure, why);
        throw Failure(kExitDevice, why);
    }

    if (inv.Global.Json) {
        PrintJson(QJsonObject{{"node_id", session.NodeId()},
                              {"bytes", BytesJson(result.Cells)},
                              {"crc", crc ? QJsonValue(*crc) : QJsonValue()},
                              {"crc_text", Q(crcText)},
                              {"file", output ? QJsonValue(Q(*output)) : QJsonValue()}});
    } else {
        for (const auto& line : GridLines(result.Cells)) Print(line);
        Print(crcText);
        if (output) PrintError("Image saved: " + *output);
    }
    return kExitOk;
}

namespace {

// The bytes of the image at path, every cell checked; UsageError naming the file.
std::array<uint8_t, 256> ImageBytes(const std::string& path, const EepromCells& cells) {
    try {
        return CheckWriteCells(cells);
    } catch (const std::exception& e) {
        throw UsageError(path + ": " + e.what());
    }
}

// Writes bytes 1..255 with progress.
WriteReport WriteWithProgress(Session& session, const std::array<uint8_t, 256>& bytes) {
    Progress progress("Write", 255);
    JobControl job;
    // Writing byte done + 1 of total; the last report says all were written.
    job.Progress = [&](int done, int total) { progress.Update(done < total ? done + 1 : total); };
    return EepromWrite(session.Sdo(), bytes, job);
}

// The failure of a write that did not complete: which bytes the device holds from the image.
Failure IncompleteImageWrite(const WriteReport& result, const Session& session, const std::string& path) {
    const std::vector<std::string> lines = EepromWriteLines(result);
    Failure failure = WriteFailure(result, lines);
    failure.Details = WriteReportJson(result, lines);
    failure.Details.insert("node_id", session.NodeId());
    failure.Details.insert("file", Q(path));
    failure.Details.insert("bytes_written", result.Count(StepState::Written));
    failure.Details.insert("device_state", Q(lines.back()));
    return failure;
}

// Reads the written bytes back with progress into the document; the differences.
VerifyOutcome VerifyImage(Session& session, const WriteReport& result, std::vector<std::string>& mismatches,
                          QJsonObject& document) {
    VerifyOutcome back;
    {
        Progress progress("Verify", 255);
        back = VerifyWrite(session.Sdo(), result, ProgressJob(progress));
    }
    QJsonArray mismatchArray;
    for (const VerifyMismatch& m : back.Mismatches) {
        mismatches.push_back(EepromMismatchText(m));
        mismatchArray.append(QJsonObject{{"byte", m.Subindex},
                                         {"written", static_cast<qint64>(m.Written)},
                                         {"read", static_cast<qint64>(m.Read)}});
    }
    document.insert("verified", back.Verified());
    document.insert("mismatches", mismatchArray);
    document.insert("checked", back.Checked);
    document.insert("failed_byte", back.Failure ? QJsonValue(back.FailedSubindex) : QJsonValue());
    return back;
}

} // namespace

int CmdEepromWrite(Invocation& inv) {
    const std::string path = inv.Positionals[0];
    const EepromCells cells = LoadImageFile(path);
    const std::array<uint8_t, 256> bytes = ImageBytes(path, cells);
    const Target target = ParseTarget(inv);
    const bool verify = inv.Has("--verify");

    Session session(inv, target);
    // A node that refuses the service access would refuse every byte: nothing is written then.
    session.OpenServiceAccess();
    const WriteReport result = WriteWithProgress(session, bytes);
    if (!result.Complete()) throw IncompleteImageWrite(result, session, path);

    const std::optional<uint8_t> crc = ChecksumOf(cells);
    QJsonObject document{{"node_id", session.NodeId()},
                         {"file", Q(path)},
                         {"bytes_written", 255},
                         {"crc", crc ? QJsonValue(*crc) : QJsonValue()}};
    // What every complete write prints, also when its read-back fails after it.
    const auto printWritten = [&] {
        if (inv.Global.Json) return;
        Print("Written: bytes 01..FF of " + path + " to node ID " + std::to_string(session.NodeId()));
        if (crc) Print(ChecksumCaption(*crc));
    };
    std::vector<std::string> mismatches;
    if (verify) {
        const VerifyOutcome back = VerifyImage(session, result, mismatches, document);
        if (back.Failure) {
            // Every byte was written and confirmed: the report says so, with the differences found before
            // the read-back stopped, next to why it stopped.
            printWritten();
            VerifyResult(mismatches);
            Failure failure = FailureOf(*back.Failure, EepromVerifyFailureText(back));
            failure.Details = document;
            throw failure;
        }
    } else {
        document.insert("verified", false);
        document.insert("mismatches", QJsonArray());
        document.insert("checked", 0);
        document.insert("failed_byte", QJsonValue());
    }

    if (inv.Global.Json) PrintJson(document);
    printWritten();
    if (!inv.Global.Json && verify && mismatches.empty())
        Print("Verified: bytes 01..FF read back identical.");
    return VerifyResult(mismatches);
}

// Works on the file alone and opens no session. Unlike in the write command, a missing checksum is
// an error here, since it is the only result asked for; after that check *crc can be read in both
// branches.
int CmdEepromCrc(Invocation& inv) {
    const std::string path = inv.Positionals[0];
    const EepromCells cells = LoadImageFile(path);
    std::string why;
    const std::optional<uint8_t> crc = ChecksumOf(cells, &why);
    if (!crc) throw UsageError(path + ": " + why);
    if (inv.Global.Json)
        PrintJson(QJsonObject{{"file", Q(path)}, {"crc", *crc}, {"crc_text", Q(ChecksumCaption(*crc))}});
    else
        Print(ChecksumCaption(*crc));
    return kExitOk;
}

} // namespace cli
