// Device jobs: the runner on its own (one job at a time on a worker thread, the node taken at the start,
// coalesced progress, cancel, errors, shutdown, the bus it keeps on the clock), and the window with slow
// simulated transmitters: the node stays fixed while a job runs, device controls are disabled, Cancel and
// closing stop a job, the status bar shows bus, state, node and progress.
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "canopen/sdo.h"
#include "test_ui_fixture.h"
#include "tests/answering_backend.h"
#include "tests/testdriver_hooks.h"
#include "util/errors.h"

namespace {

// A point a job's work waits at until the test opens it.
class Gate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }
    bool IsOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

bool WaitIdle(const DeviceJobs& jobs) {
    return QTest::qWaitFor([&] { return !jobs.Busy(); }, kJobHangMs);
}

int Pattern(int i) {
    return (i * 7 + 3) & 0xFF;
}

QString HexByte(int b) {
    return QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
}

} // namespace

class DeviceJobsTest : public ::testing::Test {
protected:
    RecordingDialogs dialogs;
    BusFactory buses{SteadyClock()};
    BusConnection connection{buses, BusChoice{"sim"}};

    void SetUp() override {
        RegisterSimBus(buses, kDefaultServiceAccessCode);
        SetAppDialogs(&dialogs);
    }
    void TearDown() override { SetAppDialogs(nullptr); }
};

TEST_F(DeviceJobsTest, OneJobAtATimeOnTheWorkerWithTheNodeItStartedWith) {
    DeviceJobs jobs(connection, SteadyClock());
    jobs.OpenNow();
    QSignalSpy busy(&jobs, &DeviceJobs::busyChanged);
    QSignalSpy finished(&jobs, &DeviceJobs::finished);
    jobs.SetNode(5);
    Gate gate;
    std::thread::id workThread;
    std::optional<int> shown;
    bool ended = false;
    jobs.Start(
        QStringLiteral("Slow"),
        [&](const DeviceJob& job) {
            workThread = std::this_thread::get_id();
            gate.Wait();
            return static_cast<int>(job.node);
        },
        [&](int node) {
            EXPECT_TRUE(ended) << "ended runs before the result is shown";
            shown = node;
        },
        [&] { ended = true; });
    EXPECT_TRUE(jobs.Busy());
    EXPECT_EQ(jobs.Running(), QStringLiteral("Slow"));
    // The next job's node; the running one keeps node 5. A second job is refused while one runs.
    jobs.SetNode(9);
    EXPECT_THROW(jobs.Start(
                     QStringLiteral("Second"), [](const DeviceJob&) { return 0; }, [](int) {}),
                 Exception);
    gate.Open();
    ASSERT_TRUE(WaitIdle(jobs));
    EXPECT_EQ(shown, 5);
    EXPECT_NE(workThread, std::this_thread::get_id());
    ASSERT_EQ(busy.count(), 2);
    EXPECT_TRUE(busy[0][0].toBool());
    EXPECT_FALSE(busy[1][0].toBool());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(finished[0][1].toBool()) << "not cancelled";
    EXPECT_EQ(jobs.Node(), 9);
    EXPECT_TRUE(dialogs.Messages.empty());
}

// However fast a job counts, the GUI thread gets one progress signal per hand-over with the latest count,
// never a backlog of them.
TEST_F(DeviceJobsTest, ProgressIsCoalesced) {
    DeviceJobs jobs(connection, SteadyClock());
    jobs.OpenNow();
    QSignalSpy progress(&jobs, &DeviceJobs::progress);
    Gate counted;
    Gate finish;
    jobs.Start(
        QStringLiteral("Counting"),
        [&](const DeviceJob& job) {
            for (int i = 1; i <= 10000; ++i) job.control.Report(i, 10000);
            counted.Open();
            finish.Wait();
        },
        [] {});
    counted.Wait(); // the GUI thread has not looked at its queue meanwhile
    finish.Open();
    ASSERT_TRUE(WaitIdle(jobs));
    ASSERT_EQ(progress.count(), 1);
    EXPECT_EQ(progress[0][0].toInt(), 10000);
    EXPECT_EQ(progress[0][1].toInt(), 10000);
}

TEST_F(DeviceJobsTest, CancelErrorsAndShutdown) {
    // Cancel: the work sees the flag, stops and still reports.
    {
        DeviceJobs jobs(connection, SteadyClock());
        jobs.OpenNow();
        QSignalSpy finished(&jobs, &DeviceJobs::finished);
        QSignalSpy cancelling(&jobs, &DeviceJobs::cancelRequested);
        std::optional<int> rounds;
        jobs.Start(
            QStringLiteral("Loop"),
            [](const DeviceJob& job) {
                int n = 0;
                while (!job.control.Cancelled()) {
                    ++n;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return n;
            },
            [&](int n) { rounds = n; });
        jobs.Cancel();
        jobs.Cancel();
        ASSERT_TRUE(WaitIdle(jobs));
        EXPECT_TRUE(rounds.has_value());
        EXPECT_EQ(cancelling.count(), 1);
        ASSERT_EQ(finished.count(), 1);
        EXPECT_TRUE(finished[0][1].toBool());
        EXPECT_FALSE(jobs.CancelRequested() && jobs.Busy());
    }
    // An error raised by the work goes to the error display; the page's clean-up still runs.
    {
        DeviceJobs jobs(connection, SteadyClock());
        jobs.OpenNow();
        bool ended = false;
        bool shown = false;
        jobs.Start(
            QStringLiteral("Failing"),
            [](const DeviceJob&) -> int { throw eRangeError("Range check error"); },
            [&](int) { shown = true; }, [&] { ended = true; });
        ASSERT_TRUE(WaitIdle(jobs));
        EXPECT_TRUE(ended);
        EXPECT_FALSE(shown);
        EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral("Range check error.")});
    }
    // Going away while a job runs cancels it and waits for it; its result is not shown.
    {
        auto jobs = std::make_unique<DeviceJobs>(connection, SteadyClock());
        jobs->OpenNow();
        std::atomic<bool> started{false};
        bool shown = false;
        jobs->Start(
            QStringLiteral("Endless"),
            [&](const DeviceJob& job) {
                started = true;
                while (!job.control.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            [&] { shown = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, kJobHangMs));
        jobs.reset();
        QTest::qWait(0);
        EXPECT_FALSE(shown);
    }
    // Without a bus nothing starts.
    DeviceJobs jobs(connection, SteadyClock());
    try {
        jobs.Start(
            QStringLiteral("Read"), [](const DeviceJob&) {}, [] {});
        ADD_FAILURE() << "started without a bus";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The CAN adapter is not open");
    }
    EXPECT_FALSE(jobs.Busy());
}

// An adapter that can be pulled out (it does not open then) and whose answer to the state poll can be held
// back, as a driver's may for a second.
struct PullableAdapter {
    std::atomic<bool> plugged{true};
    std::atomic<int> opens{0};
    std::atomic<bool> holdPoll{false};
    std::atomic<bool> polled{false}; // a held poll asks the adapter
    Gate answerPoll;
};

class PullableBackend : public AnsweringBackend {
public:
    explicit PullableBackend(PullableAdapter& adapter) : AnsweringBackend("pull"), adapter_(adapter) {}
    uint32_t Status() override {
        if (adapter_.holdPoll) {
            adapter_.polled = true;
            adapter_.answerPoll.Wait();
        }
        return CAN_ERR_BUSHEAVY;
    }

protected:
    uint32_t Answer(const tCanFrame&, BusSink&) override { return CAN_ERR_OK; }

private:
    PullableAdapter& adapter_;
};

// The jobs keep the bus on the window's clock. A bus that goes away is let go of at once, also while a poll
// of its state still waits for the driver, whose late answer is not shown; device work is refused with why.
// The bus is tried again when the interval has passed on the clock, not before, and each interval after a
// try that failed; the try after the adapter is back opens it, and the jobs run on it.
TEST_F(DeviceJobsTest, ALostBusIsLetGoOfAtOnceAndTriedAgainOnTheClock) {
    using Connection = DeviceJobs::Connection;
    VirtualClock clock;
    BusFactory pullable(clock);
    PullableAdapter adapter;
    pullable.Register("pull", [&adapter](const std::string&, Clock&) -> std::unique_ptr<CanBackend> {
        ++adapter.opens;
        if (!adapter.plugged) throw Exception("No adapter");
        return std::make_unique<PullableBackend>(adapter);
    });
    BusConnection bus(pullable, BusChoice{"pull:0"});
    DeviceJobs jobs(bus, clock);
    QSignalSpy connections(&jobs, &DeviceJobs::connectionChanged);
    QSignalSpy states(&jobs, &DeviceJobs::busState);
    QSignalSpy notes(&jobs, &DeviceJobs::note);
    adapter.holdPoll = true;
    jobs.OpenNow();
    ASSERT_EQ(jobs.GetConnection(), Connection::Open);
    ASSERT_TRUE(QTest::qWaitFor([&] { return adapter.polled.load(); }, kJobHangMs));

    adapter.plugged = false;
    bus.Current()->Fault(CAN_ERR_ILLHW, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return jobs.GetConnection() == Connection::Lost; }, kJobHangMs));
    EXPECT_EQ(jobs.CurrentBus(), nullptr);
    EXPECT_FALSE(adapter.answerPoll.IsOpen()) << "let go of while the poll still waits";
    try {
        jobs.Start(
            QStringLiteral("Read"), [](const DeviceJob&) {}, [] {});
        ADD_FAILURE() << "started without a bus";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The bus \"pull:0\" went away; the window opens it again every 2 s (Bus > "
                               "Reconnect tries now)");
    }
    const qsizetype shown = states.count();
    adapter.answerPoll.Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return states.count() > shown; }, kJobHangMs));
    for (qsizetype i = shown; i < states.count(); ++i) {
        EXPECT_EQ(states[i][0].toUInt(), static_cast<quint32>(CAN_ERR_OK)) << "the late answer is not shown";
        EXPECT_FALSE(states[i][1].toBool());
    }

    clock.Advance(std::chrono::milliseconds(DeviceJobs::kRetryMs - 1));
    QCoreApplication::processEvents();
    EXPECT_FALSE(jobs.Busy());
    EXPECT_EQ(adapter.opens, 1);
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return adapter.opens == 2 && !jobs.Busy(); }, kJobHangMs));
    EXPECT_EQ(jobs.GetConnection(), Connection::Lost);
    ASSERT_GE(notes.count(), 1);
    EXPECT_TRUE(notes.back()[0].toString().startsWith(QStringLiteral("Reconnecting failed: ")))
        << notes.back()[0].toString().toStdString();

    adapter.plugged = true;
    clock.Advance(std::chrono::milliseconds(DeviceJobs::kRetryMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return jobs.GetConnection() == Connection::Open && !jobs.Busy(); },
                                kJobHangMs));
    EXPECT_EQ(adapter.opens, 3);
    EXPECT_EQ(notes.back()[0].toString(), QStringLiteral("Reconnected"));
    ASSERT_NE(jobs.CurrentBus(), nullptr);
    const Bus* ranOn = nullptr;
    jobs.Start(
        QStringLiteral("Read"), [](const DeviceJob& job) { return &job.bus; }, [&](Bus* b) { ranOn = b; });
    ASSERT_TRUE(WaitIdle(jobs));
    EXPECT_EQ(ranOn, bus.Current());

    const std::vector<Connection> expected = {Connection::Open,         Connection::Lost,
                                              Connection::Reconnecting, Connection::Lost,
                                              Connection::Reconnecting, Connection::Open};
    std::vector<Connection> seen;
    for (const QList<QVariant>& change : connections) seen.push_back(change[0].value<Connection>());
    EXPECT_EQ(seen, expected);
}

// A bus that goes bus off is no lost adapter: the jobs keep it and say that they wait for it to recover,
// refuse device work meanwhile, ask its state on the window's clock, and go on with the same bus once it
// has recovered; it is never closed and opened again.
TEST_F(DeviceJobsTest, ABusOffIsWaitedForNotReopened) {
    using Connection = DeviceJobs::Connection;
    VirtualClock clock;
    BusFactory paced(clock);
    RegisterSimBus(paced, kDefaultServiceAccessCode);
    const std::string setting = "sim:locked=0,measure=0,bus_off_after=1:300";
    BusConnection bus(paced, BusChoice{setting});
    DeviceJobs jobs(bus, clock);
    QSignalSpy notes(&jobs, &DeviceJobs::note);
    QSignalSpy connections(&jobs, &DeviceJobs::connectionChanged);
    jobs.OpenNow();
    Bus* const opened = bus.Current();
    ASSERT_EQ(jobs.GetConnection(), Connection::Open);
    // Time moves in steps while the window's events run, until what is asked holds.
    const auto advanceUntil = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i) {
            clock.Advance(std::chrono::milliseconds(20));
            QTest::qWait(2);
        }
        return done();
    };

    // The power-up claim was the first frame on the bus; the next one meets the bus-off.
    ASSERT_EQ(opened->Send(SdoUploadRequest(0, 0x1018, 3)), CAN_ERR_OK);
    ASSERT_TRUE(QTest::qWaitFor([&] { return jobs.GetConnection() == Connection::BusOff; }, kJobHangMs));
    EXPECT_EQ(notes.back()[0].toString(), QStringLiteral("Bus off: waiting for the bus to recover"));
    EXPECT_EQ(DeviceJobs::ConnectionText(Connection::BusOff), QStringLiteral("bus off"));
    try {
        jobs.Start(
            QStringLiteral("Read"), [](const DeviceJob&) {}, [] {});
        ADD_FAILURE() << "started on a bus that is bus off";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The bus \"" + setting + "\" is bus off; the window waits for it to recover");
    }
    ASSERT_TRUE(advanceUntil([&] { return clock.Elapsed() >= std::chrono::milliseconds(250); }));
    EXPECT_EQ(jobs.GetConnection(), Connection::BusOff) << "still bus off before the restart";

    ASSERT_TRUE(advanceUntil([&] { return jobs.GetConnection() == Connection::Open; }));
    EXPECT_EQ(notes.back()[0].toString(), QStringLiteral("The bus recovered"));
    EXPECT_EQ(bus.Current(), opened) << "the same bus, never closed and opened again";
    EXPECT_EQ(jobs.CurrentBus(), opened);
    TransferResult result = TransferResult::Timeout;
    jobs.Start(
        QStringLiteral("Read"), [](const DeviceJob& job) { return job.Sdo().Read(0x1018, 3).Result; },
        [&](TransferResult r) { result = r; });
    ASSERT_TRUE(WaitIdle(jobs));
    EXPECT_EQ(result, TransferResult::Ok);
    std::vector<Connection> seen;
    for (const QList<QVariant>& change : connections) seen.push_back(change[0].value<Connection>());
    EXPECT_EQ(seen, (std::vector<Connection>{Connection::Open, Connection::BusOff, Connection::Open}));
}

// A backend that gets its connection back by itself, as the virtual bus does when its relay's host ends; the
// test tells when (standing in for the backend's thread).
class RejoiningBackend : public AnsweringBackend {
public:
    RejoiningBackend() : AnsweringBackend("rejoin:0") {}
    std::shared_ptr<void> WatchRejoin(std::function<void(bool)> fn) override {
        auto watch = std::make_shared<std::function<void(bool)>>(std::move(fn));
        watch_ = watch;
        return watch;
    }
    void Tell(bool rejoining) {
        if (const auto watch = watch_.lock()) (*watch)(rejoining);
    }

protected:
    uint32_t Answer(const tCanFrame&, BusSink&) override { return CAN_ERR_OK; }

private:
    std::weak_ptr<std::function<void(bool)>> watch_;
};

// A bus whose backend gets it back by itself is kept meanwhile: it goes lost, then reconnecting; device work
// is refused with why, a job that ran when it went goes on on it, and only once the backend has it back is
// it open again with "Reconnected". One that does not come back is a lost bus: let go of and opened anew
// when the interval has passed on the clock.
TEST_F(DeviceJobsTest, ABusThatComesBackByItselfIsKeptUntilItIsBack) {
    using Connection = DeviceJobs::Connection;
    VirtualClock clock;
    BusFactory factory(clock);
    RejoiningBackend* backend = nullptr;
    int opens = 0;
    factory.Register("rejoin", [&](const std::string&, Clock&) -> std::unique_ptr<CanBackend> {
        ++opens;
        auto made = std::make_unique<RejoiningBackend>();
        backend = made.get();
        return made;
    });
    BusConnection bus(factory, BusChoice{"rejoin:0"});
    DeviceJobs jobs(bus, clock);
    QSignalSpy connections(&jobs, &DeviceJobs::connectionChanged);
    QSignalSpy notes(&jobs, &DeviceJobs::note);
    jobs.OpenNow();
    Bus* const opened = jobs.CurrentBus();
    const auto noted = [&notes](const QString& text) {
        return std::any_of(notes.begin(), notes.end(),
                           [&](const QList<QVariant>& n) { return n[0] == text; });
    };

    Gate gate;
    const Bus* ranOn = nullptr;
    jobs.Start(
        QStringLiteral("Read"),
        [&gate](const DeviceJob& job) {
            gate.Wait();
            return &job.bus;
        },
        [&](const Bus* b) { ranOn = b; });
    backend->Tell(true);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return jobs.GetConnection() == Connection::Reconnecting; }, kJobHangMs));
    EXPECT_EQ(jobs.CurrentBus(), opened);
    gate.Open();
    ASSERT_TRUE(WaitIdle(jobs));
    EXPECT_EQ(ranOn, opened);
    EXPECT_EQ(jobs.GetConnection(), Connection::Reconnecting);
    try {
        jobs.Start(
            QStringLiteral("Read"), [](const DeviceJob&) {}, [] {});
        ADD_FAILURE() << "started while the bus is away";
    } catch (const Exception& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("The bus \"rejoin:0\" went away;")) << e.what();
    }
    EXPECT_FALSE(noted(QStringLiteral("Reconnected")));

    backend->Tell(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return jobs.GetConnection() == Connection::Open; }, kJobHangMs));
    EXPECT_TRUE(noted(QStringLiteral("Reconnected")));
    EXPECT_EQ(jobs.CurrentBus(), opened);
    EXPECT_EQ(opens, 1);

    backend->Tell(true);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return jobs.GetConnection() == Connection::Reconnecting; }, kJobHangMs));
    opened->Fault(CAN_ERR_ILLHW, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return jobs.GetConnection() == Connection::Lost; }, kJobHangMs));
    EXPECT_EQ(jobs.CurrentBus(), nullptr);
    clock.Advance(std::chrono::milliseconds(DeviceJobs::kRetryMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return jobs.GetConnection() == Connection::Open && !jobs.Busy(); },
                                kJobHangMs));
    EXPECT_EQ(opens, 2);

    const std::vector<Connection> expected = {
        Connection::Open, Connection::Lost,         Connection::Reconnecting,
        Connection::Open, Connection::Lost,         Connection::Reconnecting,
        Connection::Lost, Connection::Reconnecting, Connection::Open};
    std::vector<Connection> seen;
    for (const QList<QVariant>& change : connections) seen.push_back(change[0].value<Connection>());
    EXPECT_EQ(seen, expected);
}

// ---------------------------------------------------------------------------------------------------------
// The window

class JobWindowTest : public WindowTest {
protected:
    // Every cell of the grid: byte i becomes pattern(i).
    void FillGrid(const std::function<int(int)>& pattern) {
        for (int i = 0; i < 256; ++i) SetCell(i, HexByte(pattern(i)));
    }
    // The controls that start device work or change the addressed node, and some of the others.
    static constexpr const char* kDeviceControls[] = {"btnFindDevice",
                                                      "btnJ1939Read",
                                                      "btnJ1939Write",
                                                      "SpinEditSA",
                                                      "btnSendOtherAddressClaim",
                                                      "btnRequestForAddressClaimed",
                                                      "btnSwitchToService",
                                                      "CheckBoxSwitchMulti",
                                                      "btnResetNode",
                                                      "btnODRead",
                                                      "SpinEditNodeID",
                                                      "btnEERead",
                                                      "btnEEWrite",
                                                      "btnEELoad"};
    static constexpr const char* kOtherControls[] = {"btnEESave",   "btnDecodeID", "btnDecodeName",
                                                     "Memo1",       "edOtherName", "StringGridEEPROM",
                                                     "PageControl1"};
    void ExpectLocked() {
        for (const char* name : kDeviceControls) EXPECT_FALSE(Find(name)->isEnabled()) << name;
        for (const char* name : kOtherControls) EXPECT_TRUE(Find(name)->isEnabled()) << name;
    }
    int Progress() const { return Find<QProgressBar>("StatusProgress")->value(); }
};

// Two transmitters, node 0 and node 5, both open: while a job runs, the node id, the source address and
// Find Device cannot move it to the other transmitter; each transmitter gets and gives only its own bytes.
TEST_F(JobWindowTest, AJobKeepsItsNodeWhateverChangesMeanwhile) {
    Open("sim:sa=0x80,sa=0x85,locked=0,delay=5", true);
    const std::array<uint8_t, 256> node0 = DeviceBytes(0);

    // J1939 read of node 5 while the EEPROM page's node id goes to 0.
    Spin("SpinEditSA")->setValue(0x85);
    Button("btnJ1939Read")->setEnabled(true);
    Button("btnJ1939Read")->click();
    ASSERT_TRUE(Jobs().Busy());
    ExpectLocked();
    Spin("SpinEditNodeID")->setValue(0);
    EXPECT_EQ(Jobs().Node(), 0);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Spin("SpinEditSourceAddress")->value(), 0x85);
    EXPECT_EQ(Spin("SpinEditNodeID")->value(), 0);

    // EEPROM write to node 5 while the node id, the source address and Find Device try node 0.
    Spin("SpinEditNodeID")->setValue(5);
    FillGrid(Pattern);
    Bus().ClearSentFrames();
    Button("btnEEWrite")->click();
    ASSERT_TRUE(Jobs().Busy());
    ExpectLocked();
    EXPECT_EQ(Label("StatusJob")->text(), QStringLiteral("EEPROM Write"));
    Spin("SpinEditNodeID")->setValue(0);
    Spin("SpinEditSA")->setValue(0x80);
    Button("btnFindDevice")->click();
    EXPECT_EQ(Jobs().Running(), QStringLiteral("EEPROM Write"));
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    const std::array<uint8_t, 256> node5 = DeviceBytes(1);
    for (int i = 1; i < 256; ++i) ASSERT_EQ(node5[static_cast<std::size_t>(i)], Pattern(i)) << i;
    EXPECT_EQ(DeviceBytes(0), node0) << "node 0 got none of the bytes";
    for (const tCanFrame& f : Bus().SentFrames())
        ASSERT_NE(uint32_t{f.Id}, 0x600u) << "a request went to node 0";
    EXPECT_EQ(Button("btnEEWrite")->text(), QStringLiteral("&Write"));
    EXPECT_TRUE(Button("btnEEWrite")->isEnabled());

    // EEPROM read of node 0 while the node id goes to 5: the grid holds node 0's bytes alone.
    ASSERT_EQ(Jobs().Node(), 0);
    Button("btnEERead")->click();
    ASSERT_TRUE(Jobs().Busy());
    Spin("SpinEditNodeID")->setValue(5);
    ASSERT_TRUE(WaitIdle());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(Cell(i), HexByte(node0[static_cast<std::size_t>(i)])) << i;
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    for (const char* name : {"btnFindDevice", "btnEERead", "btnEEWrite", "SpinEditNodeID", "btnJ1939Read"})
        EXPECT_TRUE(Find(name)->isEnabled()) << name;
}

// Esc stops an EEPROM write between two bytes; one box says which bytes the device holds now.
TEST_F(JobWindowTest, CancelStopsAnEepromWriteAndReportsTheBytesWritten) {
    Open("sim:locked=0,delay=20", true);
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    const std::array<uint8_t, 256> before = DeviceBytes();
    // Every byte differs from the device's: a byte that landed shows.
    FillGrid([&](int i) { return before[static_cast<std::size_t>(i)] ^ 0xFF; });
    Button("btnEEWrite")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progress() >= 20; }, kJobHangMs));
    EXPECT_TRUE(Find("btnCancel")->isVisible());
    EXPECT_EQ(Find<QProgressBar>("StatusProgress")->maximum(), 255);
    // The button counts what the status bar counts.
    EXPECT_EQ(Button("btnEEWrite")->text(), QStringLiteral("%1/255").arg(Progress()));
    QTest::keyClick(form.get(), Qt::Key_Escape);
    ASSERT_TRUE(WaitIdle());

    ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Information);
    const QRegularExpression first(QStringLiteral(
        "^Cancelled after (\\d+) of 255 bytes: 01\\.\\.([0-9A-F]{2}) written, ([0-9A-F]{2})\\.\\.FF "
        "not written$"));
    const QString text = dialogs.Messages[0].Text;
    const QRegularExpressionMatch m = first.match(text.section(u'\n', 0, 0));
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    const int written = m.captured(1).toInt();
    EXPECT_GE(written, 20);
    EXPECT_LT(written, 255);
    EXPECT_EQ(m.captured(2).toInt(nullptr, 16), written);
    EXPECT_EQ(m.captured(3).toInt(nullptr, 16), written + 1);
    const std::array<uint8_t, 256> after = DeviceBytes();
    for (int i = 1; i < 256; ++i) {
        const uint8_t expected =
            i <= written ? before[static_cast<std::size_t>(i)] ^ 0xFF : before[static_cast<std::size_t>(i)];
        ASSERT_EQ(after[static_cast<std::size_t>(i)], expected) << i;
    }
    EXPECT_EQ(Label("StatusJob")->text(), text.section(u'\n', 0, 0));
    EXPECT_FALSE(Find("btnCancel")->isVisible());
    EXPECT_EQ(Button("btnEEWrite")->text(), QStringLiteral("&Write"));
}

// The status bar names the bus, its bit rate and state and the addressed node; during a job its name, its
// progress and a Cancel button that stops it.
TEST_F(JobWindowTest, TheStatusBarShowsBusStateNodeAndProgress) {
    // The bus's access code (here the built-in one) is shown neither in the text nor in the tool tip.
    Open("sim:locked=0,delay=20,code=56584C52", true);
    form->show();
    EXPECT_TRUE(Label("StatusBus")->text().startsWith(QStringLiteral("sim")))
        << Label("StatusBus")->text().toStdString();
    EXPECT_FALSE(Label("StatusBus")->text().contains(QStringLiteral("56584C52")));
    EXPECT_EQ(Label("StatusBus")->toolTip(), QStringLiteral("Bus: sim:locked=0,delay=20,code=(hidden)"));
    EXPECT_EQ(Label("StatusBitRate")->text(), QStringLiteral("250 kbit/s"));
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return Label("StatusBusState")->text() == "error active"; }, kJobHangMs));
    EXPECT_EQ(Label("StatusNode")->text(), QStringLiteral("Node 0"));
    EXPECT_FALSE(Find("StatusProgress")->isVisible());
    EXPECT_FALSE(Find("btnCancel")->isVisible());

    Button("btnEERead")->click();
    EXPECT_EQ(Label("StatusJob")->text(), QStringLiteral("EEPROM Read"));
    EXPECT_TRUE(Find("StatusProgress")->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progress() >= 3; }, kJobHangMs));
    EXPECT_EQ(Find<QProgressBar>("StatusProgress")->maximum(), 255);
    EXPECT_EQ(Button("btnEERead")->text(), QStringLiteral("%1/255").arg(Progress()));
    Button("btnCancel")->click();
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    const QRegularExpression note(QStringLiteral(
        "^Cancelled after (\\d+) of 256 bytes: 00\\.\\.[0-9A-F]{2} read, [0-9A-F]{2}\\.\\.FF not read$"));
    const QRegularExpressionMatch m = note.match(Label("StatusJob")->text());
    ASSERT_TRUE(m.hasMatch()) << Label("StatusJob")->text().toStdString();
    const int read = m.captured(1).toInt();
    EXPECT_NE(Cell(read - 1), QStringLiteral("##"));
    EXPECT_EQ(Cell(read), QStringLiteral("##"));
    EXPECT_FALSE(Find("StatusProgress")->isVisible());

    Jobs().SetNode(7);
    EXPECT_EQ(Label("StatusNode")->text(), QStringLiteral("Node 7"));
    SetFaults([](SimFaults& f) { f.BusOff = true; });
    EXPECT_TRUE(QTest::qWaitFor([this] { return Label("StatusBusState")->text() == "bus off"; }, kJobHangMs));
}

// The status bar and the trace show the load of the last second that the window's bus counted, and in their
// tool tips the frames, bits and error frames of that second and the adapter's error counters.
TEST_F(JobWindowTest, TheStatusBarShowsTheBusLoad) {
    // 500 extended frames a second of 131 to 160 bits at 250 kbit/s: 26 to 32 %.
    Open("sim:measure=0,background=500", true);
    form->show();
    const auto load = [this] {
        const QString text = Label("StatusBusLoad")->text();
        if (!text.startsWith(QStringLiteral("Load ")) || !text.endsWith(QStringLiteral(" %"))) return -1.0;
        return QLocale().toDouble(text.mid(5, text.size() - 7));
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return load() >= 26.0; }, kJobHangMs)) << load();
    EXPECT_LE(load(), 32.5);
    const QString tip = Label("StatusBusLoad")->toolTip();
    EXPECT_TRUE(tip.startsWith(QStringLiteral("Bus load: "))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral(" % over the last second ("))) << tip.toStdString();
    EXPECT_TRUE(tip.endsWith(QStringLiteral("\nError counters: transmit 0, receive 0"))) << tip.toStdString();
    // Above the trace the same, from the same report.
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return Label("lblTraceBusLoad")->text() == Label("StatusBusLoad")->text(); }, kJobHangMs));
    EXPECT_EQ(Label("lblTraceBusLoad")->toolTip().left(10), QStringLiteral("Bus load: "));
}

// With replies 100 ms late and nodes that do not answer at all, the window goes on handling its events: a
// tab can be switched and a posted event runs while the job still runs.
TEST_F(JobWindowTest, TheWindowAnswersWhileSlowWorkRuns) {
    Open("sim:delay=100", true);
    form->show();
    auto* pages = Find<QTabWidget>("PageControl1");
    const auto answersWhileBusy = [&] {
        bool ran = false;
        bool busyThen = false;
        QTimer::singleShot(0, form.get(), [&] {
            ran = true;
            busyThen = Jobs().Busy();
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return ran; }, kJobHangMs));
        EXPECT_TRUE(busyThen);
        pages->setCurrentIndex((pages->currentIndex() + 1) % 3);
        EXPECT_TRUE(Jobs().Busy());
    };

    Spin("SpinEditSA")->setValue(0x80);
    Button("btnJ1939Read")->setEnabled(true);
    Button("btnJ1939Read")->click();
    answersWhileBusy();
    Jobs().Cancel();
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    EXPECT_TRUE(Find("ScrollBox1")->isHidden()) << "a cancelled read shows nothing";
    EXPECT_TRUE(Button("btnJ1939Read")->isEnabled());

    // Service mode over a range of nodes that are not there: lines come in node by node.
    Check("CheckBoxSwitchMulti")->setChecked(true);
    Spin("SpinEditSwitchServiceVon")->setValue(10);
    Spin("SpinEditSwitchServiceBis")->setValue(40);
    Memo()->clear();
    Button("btnSwitchToService")->click();
    answersWhileBusy();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Memo()->toPlainText().isEmpty(); }, kJobHangMs));
    EXPECT_TRUE(Jobs().Busy());
    Button("btnCancel")->click();
    ASSERT_TRUE(WaitIdle());
    // Two lines for each node tried (it did not switch, and why), then how far it got.
    const QStringList lines = Memo()->toPlainText().split(u'\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], QString::fromUtf8("Fehler beim Aktivieren des Service-Modes für Node-ID 10"));
    EXPECT_EQ(lines[1], QStringLiteral("Can not connect to node ID 10 !"));
    ASSERT_EQ(lines.size() % 2, 1);
    const int tried = static_cast<int>(lines.size()) / 2;
    EXPECT_EQ(lines.back(),
              QStringLiteral("Cancelled after %1 of 31 nodes: %2 tried, %3..40 not tried")
                  .arg(tried)
                  .arg(tried == 1 ? QStringLiteral("10") : QStringLiteral("10..%1").arg(9 + tried))
                  .arg(10 + tried));
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

// Closing the window while a job other than an EEPROM write runs cancels the job and closes once it
// stopped, asking and showing nothing.
TEST_F(JobWindowTest, ClosingDuringAJobCancelsItAndCloses) {
    Open("sim:locked=0,delay=20", true);
    form->show();
    Button("btnEERead")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progress() >= 5; }, kJobHangMs));
    EXPECT_FALSE(form->close()) << "the window waits for the job to stop";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, kJobHangMs));
    EXPECT_FALSE(Jobs().Busy());
    EXPECT_TRUE(dialogs.Questions.empty());
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    int reads = 0;
    for (const tCanFrame& f : Bus().SentFrames()) reads += f.Id == 0x600u && f.Data[0] == 0x40 ? 1 : 0;
    EXPECT_LT(reads, 256) << "the read stopped";
}

// Closing the window during an EEPROM write asks whether to stop it. No: the write goes on to its end and the
// window stays (the read-back that follows, cancelled, says how far it got). Yes: the write stops between two
// bytes, one box says which bytes the device holds, then the window closes.
TEST_F(JobWindowTest, ClosingDuringAnEepromWriteAsksWhetherToStopIt) {
    Open("sim:locked=0,delay=20", true);
    form->show();
    const std::array<uint8_t, 256> before = DeviceBytes();
    const auto flipped = [&](int i) { return before[static_cast<std::size_t>(i)] ^ 0xFF; };
    const auto startWrite = [&] {
        Button("btnEEWrite")->click();
        ASSERT_TRUE(Jobs().Busy());
        ASSERT_TRUE(QTest::qWaitFor([&] { return Progress() >= 5; }, kJobHangMs));
    };

    FillGrid(flipped);
    dialogs.Answers = {true, false}; // write; do not stop it
    startWrite();
    EXPECT_FALSE(form->close());
    ASSERT_EQ(dialogs.Questions.size(), 2u);
    EXPECT_TRUE(dialogs.Questions[1].Text.contains(QStringLiteral("Stop the write")))
        << dialogs.Questions[1].Text.toStdString();
    EXPECT_TRUE(Jobs().Busy());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Label("StatusJob")->text() == QStringLiteral("Reading back"); },
                                kJobHangMs));
    const std::array<uint8_t, 256> written = DeviceBytes();
    for (int i = 1; i < 256; ++i) ASSERT_EQ(written[static_cast<std::size_t>(i)], flipped(i)) << i;
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progress() >= 3; }, kJobHangMs));
    EXPECT_EQ(Button("btnEEWrite")->text(), QStringLiteral("%1/255").arg(Progress()));
    Button("btnCancel")->click();
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^Written; the read-back was cancelled after \\d+ of 255 bytes$"))
            .match(Label("StatusJob")->text())
            .hasMatch())
        << Label("StatusJob")->text().toStdString();

    FillGrid([&](int i) { return before[static_cast<std::size_t>(i)]; });
    dialogs.Questions.clear();
    dialogs.Answers = {true, true}; // write; stop it
    startWrite();
    EXPECT_FALSE(form->close()) << "the window waits for the write to stop";
    EXPECT_EQ(dialogs.Questions.size(), 2u);
    EXPECT_FALSE(form->close()) << "asked once";
    EXPECT_EQ(dialogs.Questions.size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, kJobHangMs));
    EXPECT_FALSE(Jobs().Busy());
    ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Information);
    const QStringList lines = dialogs.Messages[0].Text.split(u'\n');
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^Cancelled after (\\d+) of 255 bytes: ")).match(lines[0]);
    ASSERT_TRUE(m.hasMatch()) << lines[0].toStdString();
    const int landed = m.captured(1).toInt();
    EXPECT_LT(landed, 255);
    EXPECT_TRUE(lines.back().startsWith(
        QStringLiteral("The device holds bytes 01..%1 of the image").arg(HexByte(landed))))
        << lines.back().toStdString();
    const std::array<uint8_t, 256> after = DeviceBytes();
    for (int i = 1; i < 256; ++i)
        ASSERT_EQ(after[static_cast<std::size_t>(i)],
                  i <= landed ? before[static_cast<std::size_t>(i)] : flipped(i))
            << i;
}

// A driver library that does not return from an entry: the window's messages name the library and the entry
// after the text they had before, as the command line's do, in a box and in the memo (below the lines that
// came while the job ran). The test library hangs its entries from CAN_Init on as its environment says; its
// hooks release them after each case. Each hang costs the call limit (1 s): only a hang of the window fails
// the test's own bound.
TEST_F(WindowTest, TheDriverCallThatDidNotReturnIsNamedInTheWindowsMessages) {
    const QString library = PELMORA_TESTDRIVER_FULL;
    TestDriverHooks hooks(PELMORA_TESTDRIVER_FULL);
    ASSERT_NE(hooks.handle, nullptr) << dlerror();
    const QString notReturned = " (the driver library " + library + " did not return from %1 within 1 s)";
    const QString noTransmitter =
        QStringLiteral("No pressure transmitter found!\nCan not connect to node ID 0 !");
    struct Case {
        const char* Hang;   // PELMORA_TESTDRIVER_HANG
        const char* Button; // what the user clicks
        bool Memo;          // the message is the memo's last line; else the one box
        QString Message;
    };
    const Case cases[] = {
        {"0", "btnJ1939Read", false, noTransmitter},
        {"1", "btnJ1939Read", false, noTransmitter + notReturned.arg("CAN_Read")},
        {"2", "btnODRead", false, "Illegal HW-handle" + notReturned.arg("CAN_Write")},
        {"2", "btnSendOtherAddressClaim", true, "Illegal HW-handle" + notReturned.arg("CAN_Write")},
        {"2", "btnSwitchToService", true,
         "The driver library " + library + " did not return from CAN_Write within 1 s."},
        {"3", "btnFindAll", false, "Illegal HW-handle" + notReturned.arg("CAN_Write")},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        const std::string name = std::string(c.Hang) + ": " + c.Button;
        qputenv("PELMORA_TESTDRIVER_HANG", c.Hang);
        WriteSettings(QStringLiteral("[Vexlor]\r\nEntwicklung=1\r\nSdoTimeoutMs=50\r\n"));
        Reopen(library.toStdString());
        form->SetDiscoveryWindowMs(50);
        ASSERT_TRUE(dialogs.Messages.empty()) << name << ": " << Texts().join(u'|').toStdString();
        Button(c.Button)->setEnabled(true);
        Click(c.Button);
        if (c.Memo)
            EXPECT_EQ(Memo()->toPlainText().split(u'\n').last(), c.Message) << name;
        else
            EXPECT_EQ(Texts(), QStringList{c.Message}) << name;
        Close();
        hooks.Hang(0);
        hooks.Reset();
    }
    qunsetenv("PELMORA_TESTDRIVER_HANG");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}
