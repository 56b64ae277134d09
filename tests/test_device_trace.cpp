// The trace without a window: its ring (a set size, wrap-around, numbers that go on), the recorder on a
// bus (frames both ways in wire order, faults and state changes as marks), the decoded text of an entry,
// the filtered rows following the ring, find, and log files read into a ring and written from it.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "can/tracering.h"
#include "canopen/sdo.h"
#include "device/trace.h"
#include "device/tracerows.h"
#include "j1939/describe.h"
#include "tests/answering_backend.h"
#include "util/text.h"

namespace {

TraceEntry Entry(const char* frame, int64_t micros = 0, bool sent = false) {
    TimedFrame timed;
    timed.Frame = ParseCanSend(frame).value();
    timed.WallMicros = micros;
    timed.Sent = sent;
    return TraceEntry::Of(timed);
}

// The entries the ring holds, as cansend texts (marks as "mark:" and their text).
std::vector<std::string> Held(const TraceRing& ring) {
    std::vector<std::string> held;
    TraceEntry entry{};
    for (uint64_t n = ring.Begin(); n < ring.End(); ++n) {
        EXPECT_TRUE(ring.Get(n, entry));
        held.push_back(entry.IsMark() ? "mark: " + TraceEntryText(entry)
                       : entry.IsErrorFrame()
                           ? TraceEntryText(entry)
                           : FrameToCanSend(entry.Frame()) + (entry.IsSent() ? " tx" : ""));
    }
    return held;
}

std::vector<std::string> Shown(const TraceRows& rows) {
    std::vector<std::string> shown;
    rows.ForEach(0, rows.Count(), [&](const TraceEntry& e) {
        shown.push_back(e.IsMark() ? "mark" : FrameToCanSend(e.Frame()));
    });
    return shown;
}

// A node that answers an SDO upload of 0x20FF/9 with 0x80.
class Node : public AnsweringBackend {
public:
    Node() : AnsweringBackend("node") {}
    // An error frame on the bus, as an adapter tells of one.
    void ErrorFrame() { ReportErrorFrame(); }

protected:
    uint32_t Answer(const tCanFrame& frame, BusSink& sink) override {
        if (frame.Id == 0x605) sink.OnFrame(ParseCanSend("585#4FFF200980000000").value());
        return CAN_ERR_OK;
    }
};

} // namespace

// The ring keeps its set number of entries, the newest, in order across the end of its array; what went is
// not handed out any more, and the numbers go on after a clear.
TEST(TraceRing, KeepsTheNewestOfASetNumberInOrderAcrossItsEnd) {
    TraceRing ring(5);
    EXPECT_EQ(ring.Bytes(), 5 * sizeof(TraceEntry));
    for (int i = 0; i < 12; ++i) ring.Append(Entry(("100#" + HexText(i, 2)).c_str(), i));
    EXPECT_EQ(ring.Begin(), 7u);
    EXPECT_EQ(ring.End(), 12u);
    EXPECT_EQ(Held(ring), (std::vector<std::string>{"100#07", "100#08", "100#09", "100#0A", "100#0B"}));
    TraceEntry out[8];
    EXPECT_EQ(ring.Read(6, out), 0u) << "gone";
    EXPECT_EQ(ring.Read(12, out), 0u) << "not written yet";
    ASSERT_EQ(ring.Read(9, out), 3u);
    EXPECT_EQ(out[0].Micros, 9);
    EXPECT_EQ(out[2].Micros, 11);

    const TraceEntry batch[] = {Entry("101#", 20), Entry("102#", 21), Entry("103#", 22)};
    ring.Append(batch);
    EXPECT_EQ(Held(ring), (std::vector<std::string>{"100#0A", "100#0B", "101#", "102#", "103#"}));

    ring.Clear();
    EXPECT_EQ(ring.Begin(), 15u);
    EXPECT_EQ(ring.End(), 15u);
    EXPECT_EQ(ring.Read(14, out), 0u);
    ring.Append(Entry("104#"));
    EXPECT_EQ(Held(ring), (std::vector<std::string>{"104#"}));
}

// The recorder keeps what the bus sees and what this program sends, a request ahead of its reply; the
// bus's faults as marks: errors each time, a state only when it changes, the bus going away. It records
// the bus it was last given, and nothing after Detach.
TEST(TraceRecorder, FramesBothWaysAndTheBusFaultsAsMarks) {
    VirtualClock clock;
    TraceRing ring(100);
    TraceRecorder recorder(ring);
    auto owned = std::make_unique<Node>();
    Node* node = owned.get();
    auto bus = OpenedBus(std::move(owned), clock);
    recorder.Attach(*bus);

    SdoClient sdo(*bus, 5);
    EXPECT_EQ(sdo.Read(0x20FF, 9).Result, TransferResult::Ok);
    bus->Deliver(ParseCanSend("18FEEF80#3200").value());
    node->ErrorFrame();
    struct Fault {
        uint32_t Status;
        bool Lost;
    };
    for (const Fault& f : {Fault{CAN_ERR_XMTFULL, false}, Fault{CAN_ERR_BUSLIGHT, false},
                           Fault{CAN_ERR_BUSLIGHT, false}, Fault{CAN_ERR_BUSHEAVY | CAN_ERR_QXMTFULL, false}})
        bus->Fault(f.Status, f.Lost);
    recorder.NoteStatus(CAN_ERR_BUSHEAVY, true); // as marked already
    recorder.NoteStatus(CAN_ERR_QRCVEMPTY, true);
    recorder.NoteStatus(CAN_ERR_OK, false); // no bus: nothing to say
    bus->Fault(CAN_ERR_ILLHW, true);

    const std::vector<std::string> expected = {
        "605#40FF200900000000 tx",
        "585#4FFF200980000000",
        "18FEEF80#3200",
        "error frame",
        "mark: error: " + DriverStatusText(CAN_ERR_XMTFULL),
        "mark: bus state: warning",
        "mark: error: " + DriverStatusText(CAN_ERR_QXMTFULL),
        "mark: bus state: error passive",
        "mark: bus state: error active",
        "mark: bus lost: " + DriverStatusText(CAN_ERR_ILLHW),
    };
    EXPECT_EQ(Held(ring), expected);
    EXPECT_EQ(recorder.Frames(), 3u);
    EXPECT_EQ(recorder.Faults(), 5u);

    auto other = OpenedBus(std::make_unique<Node>(), clock);
    recorder.Attach(*other);
    bus->Deliver(ParseCanSend("100#").value());
    other->Deliver(ParseCanSend("200#").value());
    recorder.Detach();
    other->Deliver(ParseCanSend("300#").value());
    EXPECT_EQ(Held(ring).back(), "200#");
    EXPECT_EQ(recorder.Frames(), 4u);
}

// An entry's decoded column: the frame's description by its protocol (the transmitter's own entries by
// name), an error frame, the marks.
TEST(TraceEntryText, EachKindOfEntry) {
    LogRecord error;
    error.Frame = ParseCanSend("00000004#0004000000000000").value();
    error.ErrorFrame = true;
    struct Case {
        TraceEntry Entry;
        std::string Text;
    };
    const Case cases[] = {
        {Entry("18EEFF80#4523A12811800080"),
         DescribeJ1939Text(0x18EEFF80, true,
                           std::vector<uint8_t>{0x45, 0x23, 0xA1, 0x28, 0x11, 0x80, 0x00, 0x80})},
        {Entry("605#40FF200900000000", 0, true),
         "SDO request node 5: initiate upload 20FF/09 (source address)"},
        {Entry("123#1122"), ""},
        {TraceEntry::Of(error), "error frame, class 00000004"},
        {TraceEntry::MarkOf(TraceEntry::kStateChange, CAN_ERR_BUSOFF, 0), "bus state: bus off"},
        {TraceEntry::MarkOf(TraceEntry::kFault, CAN_ERR_OVERRUN, 0),
         "error: " + DriverStatusText(CAN_ERR_OVERRUN)},
    };
    for (const Case& c : cases) EXPECT_EQ(TraceEntryText(c.Entry), c.Text) << FrameToCanSend(c.Entry.Frame());
}

// The rows follow the ring as it grows and wraps, with and without a filter (marks always pass); held still,
// they only lose what the ring dropped. A new filter covers all that the ring holds.
TEST(TraceRows, FollowTheRingWithAndWithoutAFilter) {
    TraceRing ring(6);
    TraceRows all(ring);
    TraceRows ours(ring);
    ours.SetFilter(TraceFilter::Parse("dir=tx"));
    const auto feed = [&](std::initializer_list<TraceEntry> entries) {
        for (const TraceEntry& e : entries) ring.Append(e);
    };
    struct Step {
        std::vector<TraceEntry> Feed;
        bool AddNew;
        TraceRows::Change All;
        TraceRows::Change Ours;
        std::vector<std::string> AllShown;
        std::vector<std::string> OursShown;
    };
    const TraceEntry mark = TraceEntry::MarkOf(TraceEntry::kLost, CAN_ERR_ILLHW, 0);
    const std::vector<Step> steps = {
        {{Entry("601#", 0, true), Entry("581#"), Entry("602#", 0, true)},
         true,
         {0, 3},
         {0, 2},
         {"601#", "581#", "602#"},
         {"601#", "602#"}},
        {{Entry("582#"), Entry("583#"), Entry("603#", 0, true), Entry("584#")},
         false,
         {1, 0},
         {1, 0},
         {"581#", "602#"},
         {"602#"}},
        {{}, true, {0, 4}, {0, 1}, {"581#", "602#", "582#", "583#", "603#", "584#"}, {"602#", "603#"}},
        {{mark, Entry("585#")},
         true,
         {2, 2},
         {1, 1},
         {"582#", "583#", "603#", "584#", "mark", "585#"},
         {"603#", "mark"}},
        // More than the ring holds between two looks: everything shown went.
        {{Entry("604#", 0, true), Entry("586#"), Entry("587#"), Entry("588#"), Entry("589#"), Entry("58A#"),
          Entry("58B#")},
         true,
         {6, 6},
         {2, 0},
         {"586#", "587#", "588#", "589#", "58A#", "58B#"},
         {}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        for (const TraceEntry& e : s.Feed) ring.Append(e);
        const TraceRows::Change a = all.Update(s.AddNew);
        const TraceRows::Change o = ours.Update(s.AddNew);
        EXPECT_EQ(a.Dropped, s.All.Dropped) << "step " << i;
        EXPECT_EQ(a.Added, s.All.Added) << "step " << i;
        EXPECT_EQ(o.Dropped, s.Ours.Dropped) << "step " << i;
        EXPECT_EQ(o.Added, s.Ours.Added) << "step " << i;
        EXPECT_EQ(Shown(all), s.AllShown) << "step " << i;
        EXPECT_EQ(Shown(ours), s.OursShown) << "step " << i;
    }
    feed({Entry("605#", 0, true)});
    all.SetFilter(TraceFilter::Parse("!dir=tx id=580/780"));
    EXPECT_EQ(Shown(all), (std::vector<std::string>{"587#", "588#", "589#", "58A#", "58B#"}));
    all.Reset();
    EXPECT_EQ(all.Count(), 0u);
    feed({Entry("58C#")});
    all.Update();
    EXPECT_EQ(Shown(all), (std::vector<std::string>{"58C#"}));
}

// Find looks at the identifier and the decoded text in any case, from the row after the one given, round
// the end, forward and back.
TEST(TraceRows, FindByIdentifierOrTextRoundTheEnd) {
    TraceRing ring(10);
    for (const char* f : {"18FEEF80#32FFFF64", "605#40FF200900000000", "18EAFFFE#00EE00",
                          "585#4BFF200980000000", "18FEEF85#32FFFF64"})
        ring.Append(Entry(f));
    TraceRows rows(ring);
    rows.SetFilter({});
    struct Case {
        const char* Text;
        std::optional<std::size_t> After;
        bool Backward;
        std::optional<std::size_t> Row;
    };
    const Case cases[] = {
        {"18feef", std::nullopt, false, 0},
        {"18FEEF", 0, false, 4},
        {"18FEEF", 4, false, 0},
        {"source address", 1, false, 3},
        {"REQUEST", 3, false, 1},
        {"address claimed", std::nullopt, false, 2},
        {"18FEEF", 0, true, 4},
        {"nothing like it", 0, false, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rows.Find(c.Text, c.After, c.Backward), c.Row)
            << c.Text << " after " << (c.After ? int(*c.After) : -1);
}

// A ring written to each log format and read back gives the same frames with their direction and times
// (marks are left out); a ring smaller than the file keeps its first records.
TEST(TraceFiles, EachFormatReadsBackWhatTheTraceWrote) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TraceRing ring(20);
    ring.Append(Entry("18FEEF80#1122334455667788", 1700000000123456));
    ring.Append(Entry("605#40FF200900000000", 1700000000123500, true));
    ring.Append(TraceEntry::MarkOf(TraceEntry::kStateChange, CAN_ERR_BUSLIGHT, 1700000000200000));
    ring.Append(Entry("585#4BFF200980000000", 1700000000124000));
    ring.Append(Entry("123#R2", 1700000001000000));
    ring.Append(Entry("1FFFFFFF#", 1700000002000000, true));
    TraceRows rows(ring);
    rows.SetFilter({});
    std::vector<std::string> expected = Shown(rows);
    expected.erase(expected.begin() + 2); // the mark

    for (LogFormat format : {LogFormat::CandumpLog, LogFormat::PeakTrace, LogFormat::Csv}) {
        const std::string path =
            QDir(dir.path()).filePath(QStringLiteral("trace.")).toStdString() + LogFormatName(format);
        std::size_t next = 0;
        WriteTraceFile(path, format, {}, false, [&](TraceEntry& e) { return rows.Entry(next++, e); });
        TraceRing back(20);
        const TraceFileRead read = ReadTraceFile(path, format, back);
        EXPECT_EQ(read.Records, 5u) << path;
        EXPECT_EQ(read.Kept, 5u);
        TraceRows again(back);
        again.SetFilter({});
        EXPECT_EQ(Shown(again), expected) << path;
        TraceEntry a{};
        TraceEntry b{};
        for (std::size_t r = 0, s = 0; r < rows.Count(); ++r) {
            ASSERT_TRUE(rows.Entry(r, a));
            if (a.IsMark()) continue;
            ASSERT_TRUE(again.Entry(s++, b));
            EXPECT_EQ(a.IsSent(), b.IsSent()) << path << " row " << r;
            EXPECT_EQ(a.Micros, b.Micros) << path << " row " << r;
        }

        TraceRing small(3);
        const TraceFileRead cut = ReadTraceFile(path, format, small);
        EXPECT_EQ(cut.Records, 5u);
        EXPECT_EQ(cut.Kept, 3u);
        EXPECT_EQ(small.Begin(), 0u) << "the first records are kept";
    }
}
