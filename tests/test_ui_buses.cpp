// The window's bus: the connection dialog, the choice kept in the user's own settings, a failed connect that
// keeps the bus that worked, a lost bus opened again, the status bar, and the settings dialog.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QHeaderView>
#include <QPointer>
#include <QProcess>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "can/busspec.h"
#include "can/virtualrelay.h"
#include "canopen/sdo.h"
#include "device/livemeasurement.h"
#include "tests/canplugin/testcan.h"
#include "tests/child_process.h"
#include "tests/free_port.h"
#include "tests/test_ui_fixture.h"
#include "ui/connectiondialog.h"
#include "ui/controls.h"
#include "ui/livepanel.h"
#include "ui/statusbar.h"
#include "util/bitrate.h"

namespace {

// An adapter that opens once at a time and does not run at 1000 kbit/s; the bus "oneadapter".
class OneAdapter : public BackendBase {
public:
    OneAdapter() : BackendBase("oneadapter") {}
    ~OneAdapter() override { Close(); }
    static void Register(BusFactory& buses) {
        open_ = 0;
        buses.Register("oneadapter",
                       [](const std::string&, Clock&) { return std::make_unique<OneAdapter>(); });
    }
    static int Open() { return open_.load(); }
    static uint32_t RunningAt() { return rate_.load(); }

    uint32_t Open(uint32_t bitRate, BusSink& sink) override {
        if (open_.load() > 0 || bitRate == 1000000) return CAN_ERR_ILLHW;
        ++open_;
        rate_ = bitRate;
        opened_ = true;
        Attach(sink);
        return CAN_ERR_OK;
    }
    void Close() override {
        if (std::exchange(opened_, false)) --open_;
        Detach();
    }
    uint32_t Status() override { return CAN_ERR_OK; }
    uint32_t Write(const tCanFrame&) override { return CAN_ERR_OK; }
    std::string DriverText() override { return {}; }

private:
    static inline std::atomic<int> open_{0};
    static inline std::atomic<uint32_t> rate_{0};
    bool opened_ = false;
};

class BusWindowTest : public WindowTest {
protected:
    TestCanPlugins plugins;

    static std::string UserFile() { return UserSettingsFileLocation(); }
    static std::string FileText(const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static mode_t ModeOf(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    void SetUp() override {
        WindowTest::SetUp();
        std::filesystem::remove(UserFile());
    }
    void TearDown() override {
        WindowTest::TearDown();
        std::filesystem::remove(UserFile());
    }
    QAction* Action(const char* name) const { return Find<QAction>(name); }
    // The status bar's bus state, once it shows text (it is asked on the worker thread).
    bool WaitStateText(const QString& text) {
        return QTest::qWaitFor([&] { return Label("StatusBusState")->text() == text; }, kJobHangMs);
    }
    DeviceJobs::Connection State() const { return Jobs().GetConnection(); }
    bool WaitState(DeviceJobs::Connection state) {
        return QTest::qWaitFor([&] { return State() == state && !Jobs().Busy(); }, kJobHangMs);
    }
    ConnectionDialog* Dialog() {
        ConnectionDialog* dialog = form->ShowConnectionDialog();
        EXPECT_TRUE(QTest::qWaitFor([dialog] { return dialog->Listed(); }, kJobHangMs));
        return dialog;
    }
    QTreeWidgetItem* Entry(ConnectionDialog* dialog, const QString& name) {
        const QList<QTreeWidgetItem*> found = dialog->findChild<QTreeWidget*>("treeBuses")
                                                  ->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.front();
    }
    void ConnectTo(ConnectionDialog* dialog, const QString& entry, const QString& rate) {
        QTreeWidgetItem* item = Entry(dialog, entry);
        ASSERT_NE(item, nullptr) << entry.toStdString();
        dialog->findChild<QTreeWidget*>("treeBuses")->setCurrentItem(item);
        Pick(dialog->findChild<QComboBox*>("cbBitRate"), rate);
        dialog->findChild<QPushButton*>("btnConnect")->click();
    }
};

} // namespace

// The dialog lists what can be opened: the built-in and virtual buses, a driver library, every plugin's
// interfaces, and a plugin that cannot work here greyed with its reason. The bus chosen opens at the bit rate
// chosen, shows in the status bar and is kept in the user's file only; the next start opens it again.
TEST_F(BusWindowTest, TheChosenAdapterAndBitRateReachTheAdapterAndSurviveARestart) {
    WriteSettings(QStringLiteral("[Vexlor]\r\nEntwicklung=1\r\n"));
    const std::string machineWide = FileText(SettingsPath().toStdString());
    Open("sim");
    ConnectionDialog* dialog = Dialog();
    for (const char* entry : {"Simulated transmitter", "Virtual bus", "Driver library", "test0", "test1"}) {
        QTreeWidgetItem* item = Entry(dialog, entry);
        ASSERT_NE(item, nullptr) << entry;
        EXPECT_TRUE(item->flags() & Qt::ItemIsEnabled) << entry;
    }
    QTreeWidgetItem* broken = Entry(dialog, kBrokenCanPluginKey);
    ASSERT_NE(broken, nullptr);
    EXPECT_FALSE(broken->flags() & Qt::ItemIsEnabled);
    ASSERT_EQ(broken->childCount(), 1);
    EXPECT_EQ(broken->child(0)->text(1).replace(u'\n', u' '), kBrokenCanPluginReason);
    EXPECT_FALSE(broken->child(0)->flags() & Qt::ItemIsEnabled);

    ConnectTo(dialog, "test0", "500");
    ASSERT_TRUE(WaitState(DeviceJobs::Connection::Open));
    EXPECT_EQ(plugins.BitRate("test0"), 500000u);
    EXPECT_FALSE(form->OpenConnectionDialog()) << "the dialog closes once the bus is open";
    EXPECT_EQ(Label("StatusBitRate")->text(), QStringLiteral("500 kbit/s"));
    EXPECT_EQ(Label("StatusBus")->toolTip(), QStringLiteral("Bus: pelmoratest:test0"));
    EXPECT_TRUE(WaitStateText(QStringLiteral("error active")))
        << Label("StatusBusState")->text().toStdString();
    EXPECT_EQ(FileText(SettingsPath().toStdString()), machineWide);
    EXPECT_NE(FileText(UserFile()).find("Bus=pelmoratest:test0\nBitRate=500000\n"), std::string::npos)
        << FileText(UserFile());

    Reopen("", true);
    EXPECT_EQ(connection->Setting(), "pelmoratest:test0");
    EXPECT_EQ(connection->Choice().BitRate, 500000u);
    EXPECT_EQ(State(), DeviceJobs::Connection::Open);
    EXPECT_EQ(Label("StatusBitRate")->text(), QStringLiteral("500 kbit/s"));
}

// A bus that cannot be opened is not the window's: the dialog says why and stays, and the bus that worked
// stays the window's. The same bus at another bit rate is an adapter that opens once: it closes first, and
// opens again at its rate when the new one does not open.
TEST_F(BusWindowTest, AFailedConnectSaysWhyAndKeepsTheBusThatWorked) {
    Open("sim");
    OneAdapter::Register(*buses);
    ConnectionDialog* dialog = Dialog();
    const SimBus* simulated = &Bus();
    plugins.Unplug("test1");
    ConnectTo(dialog, "test1", "250");
    ASSERT_TRUE(WaitIdle());
    plugins.Plug("test1");
    ASSERT_EQ(form->OpenConnectionDialog(), dialog);
    EXPECT_TRUE(dialog->findChild<QLabel*>("lblConnectState")->text().contains("No adapter at test1"))
        << dialog->findChild<QLabel*>("lblConnectState")->text().toStdString();
    EXPECT_EQ(State(), DeviceJobs::Connection::Open);
    EXPECT_EQ(connection->Setting(), "sim");
    EXPECT_EQ(&Bus(), simulated);
    EXPECT_EQ(Label("StatusBus")->toolTip(), QStringLiteral("Bus: sim"));
    EXPECT_TRUE(WaitStateText(QStringLiteral("error active")))
        << Label("StatusBusState")->text().toStdString();
    dialogs.Clear();
    Spin("SpinEditSA")->setValue(0x80);
    Button("btnJ1939Read")->setEnabled(true);
    Click("btnJ1939Read");
    EXPECT_TRUE(dialogs.Messages.empty())
        << "the simulated transmitter answers: " << Texts().join(u'|').toStdString();

    struct Case {
        uint32_t BitRate;
        bool Opens;
        uint32_t Running; // the bit rate of the open adapter afterwards
    };
    const Case cases[] = {{250000, true, 250000}, {1000000, false, 250000}, {500000, true, 500000}};
    for (const Case& c : cases) {
        emit dialog->connectRequested(BusChoice{"oneadapter", c.BitRate});
        ASSERT_TRUE(WaitIdle()) << c.BitRate;
        EXPECT_EQ(State(), DeviceJobs::Connection::Open) << c.BitRate;
        EXPECT_EQ(connection->Setting(), "oneadapter") << c.BitRate;
        EXPECT_EQ(connection->Choice().BitRate, c.Running) << c.BitRate;
        EXPECT_EQ(OneAdapter::Open(), 1) << c.BitRate;
        EXPECT_EQ(OneAdapter::RunningAt(), c.Running) << c.BitRate;
        EXPECT_EQ(Label("StatusBitRate")->text(), ToQ(BitRateText(c.Running))) << c.BitRate;
        EXPECT_EQ(form->OpenConnectionDialog() == nullptr, c.Opens) << c.BitRate;
        dialog = Dialog();
    }
    EXPECT_NE(FileText(UserFile()).find("BitRate=500000\n"), std::string::npos) << FileText(UserFile());
}

// Opening another bus is refused while a job runs, as any device work is.
TEST_F(BusWindowTest, AConnectWaitsForTheJobThatRuns) {
    Open("sim");
    form->SetDiscoveryWindowMs(60000);
    Button("btnFindDevice")->click();
    ASSERT_TRUE(Jobs().Busy());
    EXPECT_FALSE(Action("ActionConnect")->isEnabled());
    ConnectionDialog* dialog = form->ShowConnectionDialog();
    EXPECT_FALSE(dialog->findChild<QPushButton*>("btnConnect")->isEnabled());
    dialogs.Clear();
    emit dialog->connectRequested(BusChoice{"pelmoratest:test1", 250000});
    EXPECT_EQ(Texts(), QStringList{QStringLiteral("\"Find Device\" is still running.")});
    Jobs().Cancel();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(State(), DeviceJobs::Connection::Open);
    EXPECT_NE(connection->Setting(), "pelmoratest:test1");
}

// The dialog's file chooser has no loop of its own: it goes with the dialog whenever that goes, the dialog
// closing after an open that succeeded or the window closing. Browse waits while a bus opens.
TEST_F(BusWindowTest, TheFileChooserGoesWithTheDialog) {
    enum class Ends { BusOpens, WindowCloses };
    for (const Ends ends : {Ends::BusOpens, Ends::WindowCloses}) {
        Reopen("sim");
        ConnectionDialog* dialog = Dialog();
        auto* tree = dialog->findChild<QTreeWidget*>("treeBuses");
        auto* browse = dialog->findChild<QPushButton*>("btnBrowseLibrary");
        tree->setCurrentItem(Entry(dialog, "Driver library"));
        ASSERT_TRUE(browse->isEnabled());
        // A chooser with a loop of its own would hold the click: it is closed then, and the test fails.
        bool returned = false;
        bool held = false;
        QTimer::singleShot(500, dialog, [&] {
            if (returned) return;
            held = true;
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
        });
        SetAppDialogs(nullptr);
        browse->click();
        returned = true;
        SetAppDialogs(&dialogs);
        ASSERT_FALSE(held) << "the file chooser ran a loop of its own";
        QPointer<QFileDialog> chooser = dialog->findChild<QFileDialog*>();
        ASSERT_TRUE(chooser);
        EXPECT_TRUE(chooser->isVisible());
        QPointer<ConnectionDialog> watched = dialog;
        if (ends == Ends::BusOpens) {
            tree->setCurrentItem(Entry(dialog, "Simulated transmitter"));
            dialog->findChild<QPushButton*>("btnConnect")->click();
            EXPECT_TRUE(Jobs().Busy());
            ASSERT_TRUE(WaitIdle());
            ASSERT_TRUE(QTest::qWaitFor([&] { return watched.isNull(); }, kJobHangMs));
        } else {
            Close();
        }
        EXPECT_TRUE(chooser.isNull());
    }

    Reopen("sim");
    ConnectionDialog* dialog = Dialog();
    auto* browse = dialog->findChild<QPushButton*>("btnBrowseLibrary");
    dialog->findChild<QTreeWidget*>("treeBuses")->setCurrentItem(Entry(dialog, "Driver library"));
    dialog->findChild<QLineEdit*>("edLibrary")->setText("/nonexistent/libpelmora_none.so");
    dialog->findChild<QPushButton*>("btnConnect")->click();
    ASSERT_TRUE(Jobs().Busy());
    EXPECT_FALSE(browse->isEnabled()) << "while connecting";
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(browse->isEnabled());
}

// A plugin that cannot be used here is greyed, with its whole reason: in lines that fit its column (also
// once the dialog is narrower) and as the tool tip of its rows.
TEST_F(BusWindowTest, TheReasonWhyAPluginCannotBeUsedIsReadableWhole) {
    Open("sim");
    ConnectionDialog* dialog = Dialog();
    dialog->show();
    auto* tree = dialog->findChild<QTreeWidget*>("treeBuses");
    QTreeWidgetItem* broken = Entry(dialog, kBrokenCanPluginKey);
    ASSERT_NE(broken, nullptr);
    QTreeWidgetItem* why = broken->child(0);
    const QString reason = QString::fromLatin1(kBrokenCanPluginReason);
    for (const int width : {dialog->width(), dialog->minimumSizeHint().width()}) {
        dialog->resize(width, dialog->height());
        QTest::qWait(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return tree->viewport()->width() < width; }, kJobHangMs));
        const QStringList lines = why->text(1).split(u'\n');
        EXPECT_EQ(lines.join(u' '), reason) << width;
        const int column = tree->header()->sectionSize(1);
        for (const QString& line : lines)
            EXPECT_LE(tree->fontMetrics().horizontalAdvance(line), column)
                << width << ": " << line.toStdString();
        EXPECT_GE(tree->visualItemRect(why).height(), lines.size() * tree->fontMetrics().height()) << width;
    }
    for (const QTreeWidgetItem* row : {broken, why})
        for (int column : {0, 1}) EXPECT_EQ(row->toolTip(column), reason) << column;
}
// The entries whose bus comes from fields: the virtual bus from host, port and channel, a driver library from
// its path (also as the file chooser gives it); the entry of the bus in use is selected when the dialog
// opens.
TEST_F(BusWindowTest, TheVirtualBusAndADriverLibraryTakeTheirFields) {
    Open("virtualcan:tcp://127.0.0.1:40999/can1");
    ConnectionDialog* dialog = Dialog();
    EXPECT_EQ(dialog->Choice().Bus, "virtualcan:tcp://127.0.0.1:40999/can1");
    EXPECT_EQ(dialog->findChild<QSpinBox*>("SpinEditVirtualPort")->value(), 40999);
    dialog->findChild<QLineEdit*>("edVirtualHost")->setText("127.0.0.2");
    Pick(dialog->findChild<QComboBox*>("cbVirtualChannel"), "can0");
    EXPECT_EQ(dialog->Choice().Bus, "virtualcan:tcp://127.0.0.2:40999/can0");

    auto* tree = dialog->findChild<QTreeWidget*>("treeBuses");
    tree->setCurrentItem(Entry(dialog, "Driver library"));
    EXPECT_TRUE(dialog->Choice().Bus.empty()) << "no path yet";
    EXPECT_FALSE(dialog->findChild<QPushButton*>("btnConnect")->isEnabled());
    dialogs.OpenAnswers = {QStringLiteral("/opt/vendor/libcan.so")};
    dialog->findChild<QPushButton*>("btnBrowseLibrary")->click();
    EXPECT_EQ(dialog->Choice().Bus, "/opt/vendor/libcan.so");
    EXPECT_TRUE(dialog->findChild<QPushButton*>("btnConnect")->isEnabled());
    EXPECT_EQ(dialog->Choice().BitRate, 250000u);

    // Disconnect leaves the window without a bus, and device work says so.
    Action("ActionDisconnect")->trigger();
    ASSERT_TRUE(WaitState(DeviceJobs::Connection::Closed));
    EXPECT_EQ(connection->Current(), nullptr);
    dialogs.Clear();
    Click("btnFindDevice");
    EXPECT_EQ(Texts(), QStringList{QStringLiteral("The CAN adapter is not open.")});
}

// An adapter that goes away shows as lost at once; device work is refused with a message that says why, not
// queued; the window opens the same bus again every interval and at once on Reconnect.
TEST_F(BusWindowTest, ALostAdapterIsOpenedAgainWhenItIsBack) {
    Open("pelmoratest:test1");
    ASSERT_EQ(State(), DeviceJobs::Connection::Open);
    Jobs().SetRetryIntervalMs(20);
    const int opens = plugins.Opens("test1");
    plugins.Unplug("test1");
    ASSERT_TRUE(WaitState(DeviceJobs::Connection::Lost));
    EXPECT_TRUE(WaitStateText(QStringLiteral("lost")));
    EXPECT_TRUE(Action("ActionReconnect")->isEnabled());
    dialogs.Clear();
    Click("btnFindDevice");
    ASSERT_EQ(Texts().size(), 1);
    EXPECT_TRUE(Texts()[0].startsWith(QStringLiteral("The bus \"pelmoratest:test1\" went away;")))
        << Texts()[0].toStdString();
    EXPECT_EQ(plugins.Opens("test1"), opens);

    // Tries that fail keep it lost; the one after the adapter is back opens it.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return Label("StatusJob")->text().startsWith("Reconnecting failed"); }, kJobHangMs));
    EXPECT_EQ(State(), DeviceJobs::Connection::Lost);
    plugins.Plug("test1");
    ASSERT_TRUE(WaitState(DeviceJobs::Connection::Open));
    EXPECT_EQ(plugins.Opens("test1"), opens + 1);
    EXPECT_TRUE(WaitStateText(QStringLiteral("error active")))
        << Label("StatusBusState")->text().toStdString();
    dialogs.Clear();
    Spin("SpinEditSA")->setValue(0x80);
    Button("btnJ1939Read")->setEnabled(true);
    Click("btnJ1939Read");
    ASSERT_EQ(Texts().size(), 1);
    EXPECT_TRUE(Texts()[0].startsWith(QStringLiteral("No pressure transmitter found!\n")))
        << "the device job runs on the adapter again, where nothing answers: " << Texts()[0].toStdString();

    // Reconnect does it at once, without waiting for the interval.
    Jobs().SetRetryIntervalMs(600000);
    plugins.Unplug("test1");
    ASSERT_TRUE(WaitState(DeviceJobs::Connection::Lost));
    plugins.Plug("test1");
    Action("ActionReconnect")->trigger();
    ASSERT_TRUE(WaitState(DeviceJobs::Connection::Open));
}

namespace {

// A socket on 127.0.0.1:port that other programs may bind as well, as long as they say so too (SO_REUSEPORT,
// which our relay does not): one that listens stands in for another program's relay, one that only binds
// keeps our relay off the port. -1 when it cannot be made.
int SharedPortSocket(uint16_t port, bool listen) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // The connections of a relay stand-in leave nothing that keeps the port from our relay once it closes.
    if (listen) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listen && ::listen(fd, 8) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The program that hosts the virtual bus ends while the window cannot take the relay over yet (something
// holds the port for a while): the status bar says "reconnecting" and device work is refused, without
// "Reconnected"; once the port is free the window hosts the bus itself and says "Reconnected". A simulator
// that joins the window's relay afterwards outlives the window: once the window has closed, it still
// answers.
TEST_F(BusWindowTest, TheWindowSaysReconnectingUntilItHostsTheVirtualBusItself) {
    const uint16_t port = FreePort();
    const std::string bus = "virtualcan:tcp://127.0.0.1:" + std::to_string(port) + "/can0";
    const int host = SharedPortSocket(port, true);
    ASSERT_GE(host, 0);
    const int holder = SharedPortSocket(port, false);
    ASSERT_GE(holder, 0);
    Open(bus);
    ASSERT_EQ(State(), DeviceJobs::Connection::Open);
    const int joined = ::accept(host, nullptr, nullptr);
    ASSERT_GE(joined, 0);
    ::close(joined);
    ::close(host);

    ASSERT_TRUE(WaitState(DeviceJobs::Connection::Reconnecting));
    EXPECT_TRUE(WaitStateText(QStringLiteral("reconnecting")));
    dialogs.Clear();
    Click("btnFindDevice");
    ASSERT_EQ(Texts().size(), 1);
    EXPECT_TRUE(Texts()[0].startsWith(QString::fromStdString("The bus \"" + bus + "\" went away;")))
        << Texts()[0].toStdString();
    EXPECT_NE(Label("StatusJob")->text(), QStringLiteral("Reconnected"));
    EXPECT_EQ(State(), DeviceJobs::Connection::Reconnecting);

    ::close(holder);
    ASSERT_TRUE(WaitState(DeviceJobs::Connection::Open));
    EXPECT_EQ(Label("StatusJob")->text(), QStringLiteral("Reconnected"));
    EXPECT_TRUE(WaitStateText(QStringLiteral("error active")))
        << Label("StatusBusState")->text().toStdString();

    QProcess sim;
    ASSERT_TRUE(
        StartUntilReady(sim, PELMORA_SIM_EXE, {"--bus", QString::fromStdString(bus), "--sa", "0x85"}));
    dialogs.Clear();
    Spin("SpinEditSA")->setValue(0x85);
    Button("btnJ1939Read")->setEnabled(true);
    Click("btnJ1939Read");
    EXPECT_TRUE(Texts().isEmpty()) << Texts().join(u'|').toStdString();

    Close();
    BusFactory another(SteadyClock());
    const std::unique_ptr<::Bus> after = another.Open(BusChoice{bus});
    const SdoClient sdo(*after, 5, 1000);
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) answered = sdo.Read(0x1018, 1).Ok();
    EXPECT_TRUE(answered) << "the simulator answers after the window has closed";
    EXPECT_EQ(sim.state(), QProcess::Running);
    StopBySignal(sim, "pelmora-j1939-sim");
}

// On a virtual bus whose relay runs it at another bit rate than the window's, the status bar says so in
// place of the rate, and says the rate again once the window runs at the bus's.
TEST_F(BusWindowTest, TheStatusBarSaysWhenTheBusRunsAtAnotherBitRate) {
    const uint16_t port = FreePort();
    VirtualBusPace pace;
    pace.BitRate = 500000;
    VirtualBusHost relays(SteadyClock(), pace);
    ASSERT_TRUE(relays.Host(port));
    const std::string bus = "virtualcan:tcp://127.0.0.1:" + std::to_string(port) + "/can0";
    Open(bus);
    const QString mismatch = QStringLiteral("bus at 500 kbit/s, this program at 250 kbit/s");
    EXPECT_TRUE(QTest::qWaitFor([&] { return Label("StatusBitRate")->text() == mismatch; }, kJobHangMs))
        << Label("StatusBitRate")->text().toStdString();
    EXPECT_TRUE(Label("StatusBitRate")->toolTip().contains(QStringLiteral("another bit rate")));

    emit Dialog()->connectRequested(BusChoice{bus, 500000});
    ASSERT_TRUE(WaitState(DeviceJobs::Connection::Open));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Label("StatusBitRate")->text() == "500 kbit/s"; }, kJobHangMs))
        << Label("StatusBitRate")->text().toStdString();
    Close(); // before the relay
}

// The live panel lets go of a bus that went away and goes on by itself once the bus is back.
TEST_F(BusWindowTest, TheLivePanelGoesOnAfterAReconnect) {
    Open("sim");
    SetDeviceByte(68, 50);
    SetDeviceByte(69, 0);
    Spin("SpinEditSA")->setValue(0x80);
    Button("btnJ1939Read")->setEnabled(true);
    Click("btnJ1939Read");
    LivePanel& live = *Find<LivePanel>("GroupBoxLive");
    ASSERT_TRUE(live.Watching());
    const auto count = [&live] {
        uint64_t cursor = 0;
        std::vector<LiveSample> points;
        return live.Measurements().Poll(cursor, points).Count;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return count() >= 2; }, kJobHangMs));

    connection->Current()->Fault(CAN_ERR_ILLHW, true);
    ASSERT_TRUE(WaitState(DeviceJobs::Connection::Lost));
    EXPECT_TRUE(Label("lblLiveState")->text().startsWith(QStringLiteral("The bus went away")));
    const int before = count();
    Action("ActionReconnect")->trigger();
    ASSERT_TRUE(WaitState(DeviceJobs::Connection::Open));
    ASSERT_TRUE(QTest::qWaitFor([&] { return count() >= before + 2; }, kJobHangMs))
        << "the new bus's messages reach the panel";
    EXPECT_TRUE(live.Watching());
}

// The bus text is cut in the middle, so that the kind of bus and its end both show; the tool tip holds all of
// it, and neither shows the access code.
TEST_F(BusWindowTest, TheStatusBarCutsTheBusInTheMiddleAndHidesTheCode) {
    const std::string bus =
        "sim:code=0A1B2C3D,sa=0x80,sa=0x81,sa=0x82,sa=0x83,sa=0x84,sa=0x85,sa=0x86,claim=2000";
    Open(bus);
    const QString shown = form->findChild<DeviceStatusBar*>("StatusBar")->BusTextShown();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("sim:code=(hidden)"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("claim=2000"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_EQ(Label("StatusBus")->toolTip(),
              QStringLiteral("Bus: ") + QString::fromStdString(BusSpecForMessages(bus)));
    EXPECT_FALSE(Label("StatusBus")->toolTip().contains(QStringLiteral("0A1B2C3D")));
}

// The settings dialog edits development mode, the SDO reply time-out and retries and the access code; what it
// takes applies at once and is kept in the user's file, which is 0600 while it holds the code. The
// machine-wide file stays as it was.
TEST_F(BusWindowTest, TheSettingsDialogKeepsItsValuesInTheUsersFile) {
    WriteSettings(QStringLiteral("[Vexlor]\r\nEntwicklung=1\r\n"));
    const std::string machineWide = FileText(SettingsPath().toStdString());
    Open("sim:code=01020304", true);
    QDialog* dialog = form->ShowSettingsDialog();
    EXPECT_TRUE(dialog->findChild<QCheckBox*>("CheckBoxEntwicklung")->isChecked());
    EXPECT_EQ(dialog->findChild<QSpinBox*>("SpinEditSdoTimeout")->value(), 150);
    auto* code = dialog->findChild<QLineEdit*>("edServiceAccessCode");
    EXPECT_EQ(code->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(code->text().isEmpty()) << "the built-in code shows as none";
    QTest::keyClicks(code, QStringLiteral("0102"));
    EXPECT_FALSE(dialog->findChild<QPushButton*>("btnSettingsOk")->isEnabled()) << "four digits are no code";
    QTest::keyClicks(code, QStringLiteral("0304"));
    dialog->findChild<QSpinBox*>("SpinEditSdoTimeout")->setValue(300);
    dialog->findChild<QSpinBox*>("SpinEditSdoRetries")->setValue(2);
    dialog->findChild<QCheckBox*>("CheckBoxEntwicklung")->setChecked(false);
    dialog->findChild<QPushButton*>("btnSettingsOk")->click();

    EXPECT_EQ(Jobs().SdoTimeoutMs(), 300u);
    EXPECT_EQ(Jobs().SdoRetries(), 2u);
    EXPECT_FALSE(Find<QTabWidget>("PageControl1")->isVisible() &&
                 Find<QTabWidget>("PageControl1")->count() == 3);
    const std::string user = FileText(UserFile());
    for (const char* line :
         {"Entwicklung=0\n", "SdoTimeoutMs=300\n", "SdoRetries=2\n", "ServiceAccessCode=01020304\n"})
        EXPECT_NE(user.find(line), std::string::npos) << line << " in " << user;
    EXPECT_EQ(ModeOf(UserFile()), 0600u);
    EXPECT_EQ(FileText(SettingsPath().toStdString()), machineWide);

    // The code opens the simulated transmitter's service access that the built-in one could not.
    dialogs.Clear();
    Spin("SpinEditSA")->setValue(0x80);
    Button("btnJ1939Read")->setEnabled(true);
    Click("btnJ1939Read");
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();

    Reopen("sim:code=01020304");
    EXPECT_EQ(Jobs().SdoTimeoutMs(), 300u);
    EXPECT_FALSE(form->DevelopmentMode());
}

// With nothing in place at all (no folders), the first start works and its close keeps the window's place.
TEST_F(BusWindowTest, TheFirstRunMakesTheUsersFileWhenTheWindowCloses) {
    ASSERT_FALSE(std::filesystem::exists(UserFile()));
    Open("sim");
    form->setGeometry(40, 50, 600, 760);
    form->show();
    form->close();
    ASSERT_TRUE(std::filesystem::exists(UserFile()));
    EXPECT_NE(FileText(UserFile()).find("[Window]\nGeometry="), std::string::npos) << FileText(UserFile());
    EXPECT_EQ(ModeOf(UserFile()), 0644u);
    EXPECT_EQ(ModeOf(std::filesystem::path(UserFile()).parent_path().string()), 0700u);
    Reopen("sim");
    EXPECT_EQ(form->size(), QSize(600, 760));
}

// A bus that does not open at start-up (an adapter that is not there, a plugin whose connect failed on a
// thread of its own): after the message, the connection dialog offers the others.
TEST_F(BusWindowTest, AStartWithoutABusOffersTheConnectionDialog) {
    struct Case {
        const char* Settings;
        const char* Bus;
        const char* Says;
    };
    const Case cases[] = {
        {"", "pelmoratest:test0", "No adapter at test0"},
        {"[Vexlor]\r\nBus=pelmoratest:threaded\r\n", "", "The driver did not open the adapter"},
    };
    plugins.Unplug("test0");
    for (const Case& c : cases) {
        WriteSettings(QString::fromLatin1(c.Settings));
        Reopen(c.Bus);
        ASSERT_EQ(dialogs.Messages.size(), 1u) << c.Says;
        EXPECT_TRUE(dialogs.Messages[0].Text.contains(QLatin1String(c.Says))) << Texts()[0].toStdString();
        EXPECT_TRUE(QTest::qWaitFor([this] { return form->OpenConnectionDialog() != nullptr; }, kJobHangMs));
        EXPECT_EQ(State(), DeviceJobs::Connection::Closed);
        EXPECT_EQ(plugins.DriverThreads(), 0) << c.Says;
    }
    plugins.Plug("test0");
}
