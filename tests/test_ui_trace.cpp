// The window's trace against the simulated bus: shown in every mode and whole at the window's minimum size,
// what the tool sends ahead of what comes back, the bus it follows, filters and find in the view, logs
// saved and opened through its dialogs, replay timing on a virtual clock, and a 2,200 frames/s stream that
// it keeps up with.
#include <QClipboard>
#include <QComboBox>
#include <QDockWidget>
#include <QFile>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextStream>
#include <atomic>
#include <chrono>
#include <thread>

#include "test_ui_fixture.h"
#include "ui/tracemodel.h"
#include "ui/tracepanel.h"

namespace {

// The rows the trace shows: "Tx 605#40FF200900000000" (marks by their text).
QStringList Rows(const TracePanel& trace) {
    QStringList rows;
    const TraceModel& model = trace.Model();
    for (int r = 0; r < model.rowCount(); ++r) {
        const QString frame = model.CanSendText(r);
        rows << (frame.isEmpty() ? model.index(r, TraceModel::kDecoded).data().toString()
                                 : model.index(r, TraceModel::kDirection).data().toString() + u' ' + frame);
    }
    return rows;
}

tCanFrame Frame(const char* text) {
    return ParseCanSend(text).value();
}

// The controls of the trace, each with its mnemonic where it has a caption.
const char* const kTraceButtons[] = {"btnTraceFindNext", "btnTracePause", "btnTraceClear", "btnTraceFollow",
                                     "btnTraceOpen",     "btnTraceSave",  "btnTraceLive",  "btnTraceReplay"};
const char* const kTraceControls[] = {"edTraceFilter", "edTraceFind",     "comboTraceSpeed", "checkTraceLoop",
                                      "TableTrace",    "lblTraceFigures", "lblTraceBusLoad"};

} // namespace

class TraceTest : public WindowTest {
protected:
    TracePanel& Trace() const { return form->Trace(); }
    // Refreshes the trace as its timer does and gives its rows.
    QStringList Shown() const {
        Trace().Refresh();
        return Rows(Trace());
    }
    void Deliver(const char* frame) { connection->Current()->Deliver(Frame(frame)); }
};

// In both modes the trace is a dock below the pages; at the window's minimum size every one of its controls
// shows whole inside the window, with a tool tip. The Trace menu holds its entries, the keyboard's way to the
// trace's buttons. With PELMORA_SCREENSHOTS set, the window is saved there as it looks.
TEST_F(TraceTest, ShownInEveryModeWithEveryControlAtTheMinimumSize) {
    for (bool development : {false, true}) {
        Reopen("sim", development);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        auto* dock = Find<QDockWidget>("DockTrace");
        EXPECT_TRUE(dock->isVisible()) << "development " << development;
        EXPECT_EQ(form->dockWidgetArea(dock), Qt::BottomDockWidgetArea);
        // What a service engineer sees: an address claim, the tool's request and its reply, measurements of
        // the catalogue.
        Jobs().Start(
            QStringLiteral("read"), [](const DeviceJob& job) { return job.Sdo().Read(0x1018, 1).Result; },
            [](TransferResult) {});
        ASSERT_TRUE(WaitIdle());
        for (const char* f : {"18FEEF80#32FFFF64FFFFFFFF", "18FEC280#1122334455667788", "18EAFFFE#00EE00"})
            Deliver(f);
        Deliver("0CFEA680#1027FFFF00FE00FB");
        Trace().Refresh();
        EXPECT_GE(Trace().Model().rowCount(), 6);
        // The J1939 page alone leaves room for the trace within 595 x 555; the development pages need that
        // much themselves, and the trace takes its room from them, which scroll then: the trace never makes
        // the window's smallest size larger than the pages' own or 595 x 555.
        const QSize withTrace = form->minimumSizeHint();
        dock->hide();
        const QSize pages = form->minimumSizeHint();
        dock->show();
        if (!development) {
            EXPECT_LE(withTrace.width(), 595);
            EXPECT_LE(withTrace.height(), 555);
        }
        EXPECT_LE(withTrace.width(), std::max(pages.width(), 595));
        EXPECT_LE(withTrace.height(), std::max(pages.height(), 555));
        const QSize minimum = withTrace.expandedTo(QSize(595, 555));
        form->resize(minimum);
        QTest::qWait(50);
        std::vector<const char*> names(std::begin(kTraceButtons), std::end(kTraceButtons));
        names.insert(names.end(), std::begin(kTraceControls), std::end(kTraceControls));
        for (const char* name : names) {
            QWidget* w = Find(name);
            EXPECT_TRUE(w->isVisible()) << name;
            const QRect inWindow(w->mapTo(form.get(), QPoint(0, 0)), w->size());
            EXPECT_TRUE(form->rect().contains(inWindow))
                << name << " lies outside the window at its minimum size";
            const auto* button = qobject_cast<QPushButton*>(w);
            const int needed = button
                                   ? button->fontMetrics().horizontalAdvance(button->text().remove(u'&')) + 8
                                   : w->minimumSizeHint().width();
            EXPECT_GE(w->width(), needed) << name << " is cut";
            EXPECT_FALSE(w->toolTip().isEmpty() && std::string(name) != "TableTrace") << name;
        }
        if (const QString dir = qEnvironmentVariable("PELMORA_SCREENSHOTS"); !dir.isEmpty()) {
            form->grab().save(dir + (development ? QStringLiteral("/trace-min-development.png")
                                                 : QStringLiteral("/trace-min.png")));
            if (!development) {
                form->resize(980, 640);
                Find<QTableView>("TableTrace")->setColumnWidth(TraceModel::kDecoded, 700);
                QTest::qWait(50);
                form->grab().save(dir + QStringLiteral("/trace.png"));
            }
        }
    }
    auto* menu = form->findChild<QMenu*>(QStringLiteral("MenuTrace"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), QStringLiteral("&Trace"));
    QStringList entries;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) entries << a->text();
    EXPECT_EQ(entries, (QStringList{"Show &Trace", "&Open Log ...", "&Save Trace ...", "Back to &Live",
                                    "&Replay Log ...", "&Pause", "&Clear", "&Follow", "Filt&er ...",
                                    "F&ind ...", "Find &Next"}));
    menu->actions().front()->trigger();
    EXPECT_FALSE(Find<QDockWidget>("DockTrace")->isVisible()) << "Show Trace hides it";
}

// A job's request shows as sent, ahead of the transmitter's reply and decoded with the object map's name;
// after a connect to another bus the trace records that one, and what it showed stays.
TEST_F(TraceTest, ShowsWhatTheToolSendsAheadOfTheReplyAndFollowsTheBus) {
    Open("sim:sa=0x85,measure=0");
    Jobs().SetNode(5);
    Jobs().Start(
        QStringLiteral("read"), [](const DeviceJob& job) { return job.Sdo().Read(0x20FF, 9).Result; },
        [](TransferResult) {});
    ASSERT_TRUE(WaitIdle());
    QStringList rows = Shown();
    const qsizetype request = rows.indexOf(QStringLiteral("Tx 605#40FF200900000000"));
    ASSERT_GE(request, 0) << rows.join(u'|').toStdString();
    ASSERT_LT(request + 1, rows.size());
    EXPECT_TRUE(rows[request + 1].startsWith(QStringLiteral("Rx 585#"))) << rows[request + 1].toStdString();
    const auto decoded = [this](qsizetype row) {
        return Trace().Model().index(static_cast<int>(row), TraceModel::kDecoded).data().toString();
    };
    EXPECT_EQ(decoded(request),
              QStringLiteral("SDO request node 5: initiate upload 20FF/09 (source address)"));
    EXPECT_TRUE(decoded(request + 1).startsWith(QStringLiteral("SDO response node 5: abort 20FF/09")))
        << decoded(request + 1).toStdString();

    Jobs().Connect(BusChoice{"sim:sa=0x81,measure=0", 250000});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(Jobs().GetConnection(), DeviceJobs::Connection::Open);
    Deliver("18FEEF81#3200");
    rows = Shown();
    EXPECT_TRUE(rows.contains(QStringLiteral("Tx 605#40FF200900000000"))) << "the old bus's rows stay";
    EXPECT_EQ(rows.back(), QStringLiteral("Rx 18FEEF81#3200"));
}

// The filter takes names as well as numbers and applies to what was recorded before it; a text that is no
// filter marks the field, says which term is wrong and leaves the rows; find selects a row and stops
// following; a row is copied in cansend's syntax.
TEST_F(TraceTest, FilterFindAndCopyInTheView) {
    Open("sim:measure=0");
    for (const char* f : {"18FEEF80#3200FF64", "18FEEF85#3200FF64", "18EAFFFE#00EE00", "605#40FF200900000000",
                          "18FEC280#1122334455667788"})
        Deliver(f);
    Shown();
    struct Case {
        const char* Filter;
        QStringList Rows;
    };
    const Case cases[] = {
        {"pgn=\"Engine Fluid\" !sa=0x85", {"Rx 18FEEF80#3200FF64"}},
        {"proto=canopen", {"Rx 605#40FF200900000000"}},
        {"pgn=request", {"Rx 18EAFFFE#00EE00"}},
        {"sa=0x80 pgn=0xFEC2", {"Rx 18FEC280#1122334455667788"}},
    };
    for (const Case& c : cases) {
        Edit("edTraceFilter")->setText(QString::fromLatin1(c.Filter));
        EXPECT_EQ(Shown(), c.Rows) << c.Filter;
    }
    Edit("edTraceFilter")->setText(QStringLiteral("sa=0x80 pgn=0xFEC2 da=300"));
    EXPECT_TRUE(Edit("edTraceFilter")->toolTip().contains(QStringLiteral("da=300")))
        << Edit("edTraceFilter")->toolTip().toStdString();
    EXPECT_EQ(Shown(), cases[3].Rows) << "the last filter stays";
    Edit("edTraceFilter")->clear();
    const int all = Trace().Model().rowCount();
    EXPECT_GE(all, 5);

    // The search runs on a worker: its row is selected once it has found it.
    auto* table = Find<QTableView>("TableTrace");
    const auto found = [&](const QString& frame) {
        return QTest::qWaitFor(
            [&] { return Trace().Model().CanSendText(table->currentIndex().row()) == frame; }, kJobHangMs);
    };
    Edit("edTraceFind")->setText(QStringLiteral("engine fluid"));
    Button("btnTraceFindNext")->click();
    EXPECT_TRUE(found(QStringLiteral("18FEEF80#3200FF64")));
    EXPECT_FALSE(Button("btnTraceFollow")->isChecked());
    Button("btnTraceFindNext")->click();
    EXPECT_TRUE(found(QStringLiteral("18FEEF85#3200FF64")));
    Edit("edTraceFind")->setText(QStringLiteral("no such text"));
    Button("btnTraceFindNext")->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Edit("edTraceFind")->property("marked").toBool(); }, kJobHangMs))
        << "a text that no row holds marks the field";
    Find<QAction>("ActionTraceCopy")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("18FEEF85#3200FF64\n"));

    Button("btnTraceClear")->click();
    EXPECT_TRUE(Shown().isEmpty());
}

// The trace saved in each format through the save dialog opens again through the open dialog with the same
// frames in the same direction; Live shows the bus again. A file with a bad line is refused by its number.
TEST_F(TraceTest, SavedLogsOpenAgainFrameForFrame) {
    Open("sim:measure=0");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Jobs().Start(
        QStringLiteral("read"), [](const DeviceJob& job) { return job.Sdo().Read(0x20FF, 9).Result; },
        [](TransferResult) {});
    ASSERT_TRUE(WaitIdle());
    for (const char* f : {"18FEEF80#3200FF64", "123#R2", "1FFFFFFF#"}) Deliver(f);
    // What the bus brings meanwhile stays out of the rows that are saved, of the file's rows alike.
    Edit("edTraceFilter")->setText(QStringLiteral("!id=7FF"));
    const QStringList live = Shown();
    ASSERT_GE(live.size(), 5);
    for (const char* name : {"trace.log", "trace.trc", "trace.csv"}) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        dialogs.SaveAnswers << path;
        Button("btnTraceSave")->click();
        ASSERT_TRUE(QFile::exists(path)) << name << Texts().join(u'|').toStdString();
        dialogs.OpenAnswers << path;
        QSignalSpy opened(&Trace(), &TracePanel::fileOpened);
        Button("btnTraceOpen")->click();
        ASSERT_TRUE(opened.wait(kJobHangMs));
        EXPECT_TRUE(opened.front().front().toBool()) << Texts().join(u'|').toStdString();
        EXPECT_TRUE(Trace().ShowingFile());
        EXPECT_EQ(Rows(Trace()), live) << name;
        EXPECT_FALSE(Button("btnTraceClear")->isEnabled());
        const uint64_t recorded = Trace().Recorder().Frames();
        Deliver("7FF#"); // the bus goes on meanwhile, recorded but not shown
        EXPECT_EQ(Shown(), live) << "a file holds still";
        EXPECT_EQ(Trace().Recorder().Frames(), recorded + 1);
        Button("btnTraceLive")->click();
        EXPECT_FALSE(Trace().ShowingFile());
        EXPECT_EQ(Shown(), live);
    }
    const QString bad = dir.filePath(QStringLiteral("bad.log"));
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("(1700000000.000000) can0 123#11\n(1700000000.000100) can0 12#\n");
    file.close();
    dialogs.OpenAnswers << bad;
    QSignalSpy opened(&Trace(), &TracePanel::fileOpened);
    Button("btnTraceOpen")->click();
    ASSERT_TRUE(opened.wait(kJobHangMs));
    EXPECT_FALSE(opened.front().front().toBool());
    ASSERT_FALSE(dialogs.Messages.empty());
    EXPECT_TRUE(dialogs.Messages.back().Text.contains(QStringLiteral("bad.log: line 2")))
        << dialogs.Messages.back().Text.toStdString();
    EXPECT_FALSE(Trace().ShowingFile());
}

// A replay from the window runs as a device job on the bus's clock: on a virtual clock the frames go out at
// their spacing in the file divided by the speed, and the status bar says what was sent.
class TraceReplayTest : public TraceTest {
protected:
    VirtualClock clock;

    void OpenOnVirtualClock() {
        Settings settings = LoadSettings(true);
        buses = std::make_unique<BusFactory>(clock);
        RegisterSimBus(*buses, settings.ServiceAccessCode);
        connection = std::make_unique<BusConnection>(*buses, ChooseBus("sim:measure=0", settings));
        form = std::make_unique<MainWindow>(settings, *connection, clock);
    }
};

TEST_F(TraceReplayTest, FramesGoOutAtTheirSpacingOverTheSpeed) {
    OpenOnVirtualClock();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("replay.log"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("(1700000000.000000) can0 18FEEF80#3200FF64\n"
               "(1700000000.010000) can0 605#40FF200900000000\n"
               "(1700000000.030000) can0 18EAFFFE#00EE00\n"
               "(1700000000.130000) can0 7FF#R\n");
    file.close();
    std::mutex mutex;
    std::vector<std::pair<Clock::Duration, uint32_t>> sent;
    const Clock::TimePoint start = clock.Now();
    const Bus::Listener listener = connection->Current()->Listen(
        CanFilter::All(),
        [&](const TimedFrame& f) {
            if (!f.Sent || f.Frame.Id == 0x600) return; // the transmitter's own answer goes unheard
            std::lock_guard<std::mutex> lock(mutex);
            sent.emplace_back(f.At - start, f.Frame.Id);
        },
        true);
    Pick(Combo("comboTraceSpeed"), QStringLiteral("2 x"));
    dialogs.OpenAnswers << path;
    Button("btnTraceReplay")->click();
    ASSERT_TRUE(WaitIdle());
    using namespace std::chrono_literals;
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(sent.size(), 4u);
    const std::pair<Clock::Duration, uint32_t> expected[] = {
        {0ms, 0x18FEEF80}, {5ms, 0x605}, {15ms, 0x18EAFFFE}, {65ms, 0x7FF}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[i].first - sent[0].first, expected[i].first) << i;
        EXPECT_EQ(sent[i].second, expected[i].second) << i;
    }
    EXPECT_EQ(Label("StatusJob")->text(), QStringLiteral("Replay: 4 frames sent in 0.065 s"));
}

// Frames that come at 2,200 a second on the bus's own thread all reach the trace while the window runs its
// event loop, and the table changes in batches, not frame by frame.
TEST_F(TraceTest, KeepsUpWithAStreamOf2200FramesASecond) {
    Open("sim:measure=0");
    form->show();
    Edit("edTraceFilter")->setText(QStringLiteral("id=123"));
    constexpr int kBatches = 40;   // 2 s
    constexpr int kPerBatch = 110; // every 50 ms: 2,200 a second
    constexpr int kFrames = kBatches * kPerBatch;
    ::Bus* bus = connection->Current();
    const int updatesBefore = Trace().Updates();
    std::atomic<bool> done{false};
    std::thread feeder([bus, &done] {
        auto next = std::chrono::steady_clock::now();
        for (int b = 0; b < kBatches; ++b) {
            for (int k = 0; k < kPerBatch; ++k) {
                tCanFrame f = Frame("123#0000");
                f.Data[0] = static_cast<uint8_t>(b);
                f.Data[1] = static_cast<uint8_t>(k);
                bus->Deliver(f);
            }
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next); // the pace of the stream, not a wait for a result
        }
        done = true;
    });
    const bool all =
        QTest::qWaitFor([&] { return done.load() && Trace().Model().rowCount() == kFrames; }, kJobHangMs);
    feeder.join();
    ASSERT_TRUE(all) << Trace().Model().rowCount() << " of " << kFrames;
    EXPECT_EQ(Trace().Model().CanSendText(kFrames - 1), QStringLiteral("123#276D"));
    EXPECT_LT(Trace().Updates() - updatesBefore, kFrames / 20) << "the table changes in batches";
}
