// The production page: only with development mode, a profile opened and shown, the station started on the
// simulated bus off the GUI thread (PASS or FAIL with the identity number and the reason, the counts, the
// last results, the record in the database), and stopped after the current device.
#include <QComboBox>
#include <QDir>
#include <QTabWidget>
#include <QTemporaryDir>
#include <map>

#include "production/databaseurl.h"
#include "production/recordstore.h"
#include "production/station.h"
#include "tests/test_ui_fixture.h"
#include "ui/productionpage.h"

namespace {

class ProductionPageTest : public WindowTest {
protected:
    QTemporaryDir dir;
    QString Profile(const QByteArray& json) {
        const QString path = dir.filePath("station.json");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(json);
        return path;
    }
    QString Database() const { return "sqlite:" + dir.filePath("records.sqlite"); }
    QString shownStyle; // the large state's look with the result
    // Starts the station with the profile, waits for the first result and stops it.
    // The reason shown with the result.
    QString RunOneDevice(const QByteArray& json, const QString& expectedState) {
        dialogs.OpenAnswers = {Profile(json)};
        Button("btnProductionOpenProfile")->click();
        Edit("EditProductionDatabase")->setText(Database());
        Edit("EditProductionStation")->setText("window station");
        Button("btnProductionStart")->click();
        EXPECT_TRUE(Jobs().Busy());
        EXPECT_TRUE(Button("btnProductionStop")->isEnabled());
        EXPECT_FALSE(Button("btnProductionStart")->isEnabled());
        EXPECT_FALSE(Button("btnFindAll")->isEnabled()); // no other device work meanwhile
        EXPECT_TRUE(QTest::qWaitFor([&] { return Label("LabelProductionState")->text() == expectedState; },
                                    kJobHangMs))
            << Label("LabelProductionState")->text().toStdString() << " "
            << Label("LabelProductionReason")->text().toStdString();
        const QString reason = Label("LabelProductionReason")->text();
        shownStyle = Label("LabelProductionState")->styleSheet();
        Button("btnProductionStop")->click();
        EXPECT_TRUE(WaitIdle());
        EXPECT_FALSE(Button("btnProductionStop")->isEnabled());
        EXPECT_TRUE(Button("btnProductionStart")->isEnabled());
        EXPECT_EQ(Label("LabelProductionState")->text(), "Stopped");
        return reason;
    }
};

TEST_F(ProductionPageTest, OnlyInDevelopmentMode) {
    Open("sim", false);
    EXPECT_TRUE(Find<QTabWidget>("PageControl1")->isHidden()); // the J1939 page alone
    Reopen("sim", true);
    QTabWidget* pages = Find<QTabWidget>("PageControl1");
    EXPECT_EQ(pages->tabText(pages->indexOf(Find<ProductionPage>("TabSheetProduction"))), "Production");
}

TEST_F(ProductionPageTest, AProfileIsShownOrRefusedWithItsKey) {
    Open("sim", true);
    EXPECT_FALSE(Button("btnProductionStart")->isEnabled()); // no profile yet
    const QByteArray good =
        R"({"format": "pelmora-profile/1", "name": "oil line", "configuration": {"trr_ms": 100}})";
    dialogs.OpenAnswers = {Profile(good)};
    Button("btnProductionOpenProfile")->click();
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join('\n').toStdString();
    EXPECT_EQ(Find<QPlainTextEdit>("MemoProductionProfile")->toPlainText().toUtf8(), good);
    EXPECT_TRUE(Label("LabelProductionProfile")->text().startsWith("oil line (SHA-256 "));
    EXPECT_TRUE(Button("btnProductionStart")->isEnabled());

    dialogs.OpenAnswers = {Profile(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 0}})")};
    Button("btnProductionOpenProfile")->click();
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_TRUE(dialogs.Messages[0].Text.contains("configuration.trr_ms: 0 is out of range (1..65535)"))
        << dialogs.Messages[0].Text.toStdString();
    // The profile before stays.
    EXPECT_EQ(Find<QPlainTextEdit>("MemoProductionProfile")->toPlainText().toUtf8(), good);
}

TEST_F(ProductionPageTest, TheStationProvisionsRecordsAndStops) {
    Open("sim", true);
    RunOneDevice(
        R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}, "checks": {"product_code": 4711}})",
        "PASS");
    EXPECT_EQ(Label("LabelProductionIdentity")->text(), "Identity Number 74565");
    EXPECT_EQ(Label("LabelProductionCounters")->text(), "Passed: 1   Partial: 0   Failed: 0");
    QTableWidget* table = Find<QTableWidget>("TableProductionResults");
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 4)->text(), "pass");
    EXPECT_EQ(table->item(0, 5)->text(), "stored");
    EXPECT_EQ(DeviceBytes()[68], 100);
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join('\n').toStdString();

    production::RecordStore store(production::ParseDatabaseUrl(Database().toStdString()));
    const auto records = store.List();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Result, "pass");
    EXPECT_EQ(records[0].Station, "window station");
    EXPECT_EQ(records[0].SerialNumber, 74565);

    // A wrong variant: FAIL with the reason, untouched.
    const QString reason = RunOneDevice(
        R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 300}, "checks": {"product_code": 1}})",
        "FAIL");
    EXPECT_TRUE(reason.startsWith("Wrong variant: product code 4711")) << reason.toStdString();
    EXPECT_EQ(Label("LabelProductionCounters")->text(), "Passed: 1   Partial: 0   Failed: 1");
    EXPECT_EQ(DeviceBytes()[68], 100);
    EXPECT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 4)->text(), "fail");
}

// A database that cannot be opened stops the station before any device is touched; the message names the
// database and the cause in one line, and the last device's state goes from the page.
TEST_F(ProductionPageTest, ADatabaseThatCannotBeOpenedStopsTheStationWithItsReason) {
    Open("sim", true);
    RunOneDevice(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})", "PASS");
    EXPECT_EQ(Label("LabelProductionIdentity")->text(), "Identity Number 74565");
    SetDeviceByte(68, 0xF4);
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    struct Case {
        QString Url;
        QString Says;
    };
    for (const Case& c : {Case{"sqlite:" + dir.filePath("file/records.sqlite"), "is not a folder"},
                          Case{"postgresql://station@127.0.0.1:1/records?connect_timeout=1",
                               "The database postgresql://station@127.0.0.1:1/records?connect_timeout=1 "
                               "cannot be opened: "}}) {
        dialogs.Messages.clear();
        Edit("EditProductionDatabase")->setText(c.Url);
        Click("btnProductionStart");
        ASSERT_EQ(dialogs.Messages.size(), 1u) << c.Url.toStdString();
        const QString text = dialogs.Messages[0].Text;
        EXPECT_TRUE(text.contains(c.Says)) << text.toStdString();
        EXPECT_FALSE(text.contains('\n') || text.contains('\t')) << text.toStdString();
        EXPECT_FALSE(text.contains("QPSQL")) << text.toStdString();
        EXPECT_EQ(Label("LabelProductionState")->text(), "Stopped");
        EXPECT_TRUE(Label("LabelProductionIdentity")->text().isEmpty()) << c.Url.toStdString();
        EXPECT_EQ(Label("LabelProductionReason")->text(), text);
        EXPECT_EQ(DeviceBytes()[68], 0xF4); // untouched
        EXPECT_TRUE(Button("btnProductionStart")->isEnabled());
    }
}

// A password typed into the database's URL moves to the masked field and is never shown, not even in the
// message about a database that cannot be reached; the station still uses it.
TEST_F(ProductionPageTest, TheDatabasePasswordIsNeverShown) {
    Open("sim", true);
    dialogs.OpenAnswers = {Profile(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})")};
    Button("btnProductionOpenProfile")->click();
    QLineEdit* url = Edit("EditProductionDatabase");
    url->setText("postgresql://station:s3cret@127.0.0.1:1/records?connect_timeout=1");
    emit url->editingFinished();
    EXPECT_FALSE(url->text().contains("s3cret")) << url->text().toStdString();
    EXPECT_EQ(url->text(), "postgresql://station:(hidden)@127.0.0.1:1/records?connect_timeout=1");
    EXPECT_EQ(Edit("EditProductionPassword")->text(), "s3cret");
    EXPECT_EQ(Edit("EditProductionPassword")->echoMode(), QLineEdit::Password);
    Click("btnProductionStart");
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_FALSE(dialogs.Messages[0].Text.contains("s3cret")) << dialogs.Messages[0].Text.toStdString();
    EXPECT_EQ(DeviceBytes()[68], 0xF4); // untouched
}

// The station takes every transmitter present at once and says what became of them together; each is left
// alone until it has left the bus.
TEST_F(ProductionPageTest, SixteenTransmittersAtOnce) {
    // On the paced bus sixteen devices at once fill it: their transfers come before the address claims,
    // which a device that is done must not be taken for gone by.
    std::string bus = "sim:measure=0";
    for (int i = 0; i < 16; ++i) bus += ",sa=" + std::to_string(0x80 + i);
    Open(bus, true);
    dialogs.OpenAnswers = {Profile(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})")};
    Button("btnProductionOpenProfile")->click();
    Edit("EditProductionDatabase")->setText(Database());
    Button("btnProductionStart")->click();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return Label("LabelProductionCounters")->text() == "Passed: 16   Partial: 0   Failed: 0"; },
        kJobHangMs))
        << Label("LabelProductionCounters")->text().toStdString();
    EXPECT_EQ(Label("LabelProductionState")->text(), "PASS");
    EXPECT_EQ(Label("LabelProductionIdentity")->text(), "16 devices: 16 passed, 0 partial, 0 failed");
    EXPECT_EQ(Label("LabelProductionReason")->text(), "Unplug the transmitters");
    EXPECT_EQ(Find<QTableWidget>("TableProductionResults")->rowCount(), 16);
    // Still there: none is taken again.
    QTest::qWait(static_cast<int>(3 * production::kStationRoundMs));
    EXPECT_EQ(Label("LabelProductionCounters")->text(), "Passed: 16   Partial: 0   Failed: 0");
    Button("btnProductionStop")->click();
    EXPECT_TRUE(WaitIdle());
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(DeviceBytes(i)[68], 100) << i;
    production::RecordStore store(production::ParseDatabaseUrl(Database().toStdString()));
    const auto records = store.List();
    ASSERT_EQ(records.size(), 16u);
    for (const auto& r : records) EXPECT_EQ(r.Result, "pass");
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join('\n').toStdString();
}

// A device the write changed only in part reads PARTIAL, in a look of its own, not the FAIL of one that was
// not touched.
TEST_F(ProductionPageTest, APartialDeviceStandsOutFromAFailedOne) {
    Open("sim", true);
    const QString failed = RunOneDevice(
        R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 300}, "checks": {"product_code": 1}})",
        "FAIL");
    const QString failStyle = shownStyle;
    // Silent after the first byte of the rate: the reads (service access is open since the first device:
    // its probe alone, 65 in all), the write's probe, 68 written, 69 unanswered.
    const uint64_t sofar = Bus().Scheduler().SdoRequests();
    SetFaults([&](SimFaults& f) { f.SilentAfter = static_cast<uint32_t>(sofar + 65 + 1 + 1); });
    const QString reason =
        RunOneDevice(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 612}})", "PARTIAL");
    EXPECT_TRUE(reason.startsWith("The write did not complete")) << reason.toStdString();
    EXPECT_NE(shownStyle, failStyle);
    EXPECT_TRUE(shownStyle.contains("background")) << shownStyle.toStdString() << " " << failed.toStdString();
    EXPECT_EQ(Label("LabelProductionCounters")->text(), "Passed: 0   Partial: 1   Failed: 1");
    EXPECT_EQ(Find<QTableWidget>("TableProductionResults")->item(0, 4)->text(), "partial");
    EXPECT_EQ(DeviceBytes()[68], 612 & 0xFF);
    EXPECT_EQ(DeviceBytes()[69], 0x01); // the old high byte: a rate of neither value
}

// While the database is away the station goes on: a device's record waits in the station's journal, the
// page says how many wait, and once the database is back they are delivered without a word from anyone.
TEST_F(ProductionPageTest, RecordsWaitWhileTheDatabaseIsAwayAndTheStationGoesOn) {
    Open("sim:measure=0", true);
    dialogs.OpenAnswers = {Profile(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})")};
    Button("btnProductionOpenProfile")->click();
    Edit("EditProductionDatabase")->setText(Database());
    Button("btnProductionStart")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Label("LabelProductionState")->text() == "PASS"; }, kJobHangMs));
    // The database's files go away; in their place a folder that no database opens.
    const QStringList files = {"records.sqlite", "records.sqlite-wal", "records.sqlite-shm"};
    for (const QString& f : files) QFile::rename(dir.filePath(f), dir.filePath("away-" + f));
    ASSERT_TRUE(QDir(dir.path()).mkdir("records.sqlite"));
    SimTransmitterOptions second;
    Bus().WithTransmitter(0, [&](SimTransmitter& t) { second = t.Options(); });
    second.SourceAddress = 0x81;
    second.Image.reset();
    Bus().AddTransmitter(second);
    // The record's start waits from before the first write on, its end once the device has passed.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return Label("LabelProductionCounters")->text() == "Passed: 2   Partial: 0   Failed: 0"; },
        kJobHangMs))
        << Label("LabelProductionCounters")->text().toStdString();
    EXPECT_EQ(Label("LabelProductionRecords")->text(), "1 record waits for the database");
    EXPECT_EQ(Find<QTableWidget>("TableProductionResults")->item(0, 5)->text(), "queued");
    EXPECT_EQ(DeviceBytes(1)[68], 100);
    // Back: delivered.
    ASSERT_TRUE(QDir(dir.path()).rmdir("records.sqlite"));
    for (const QString& f : files) QFile::rename(dir.filePath("away-" + f), dir.filePath(f));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return Label("LabelProductionRecords")->text().isEmpty(); }, kJobHangMs))
        << Label("LabelProductionRecords")->text().toStdString();
    Button("btnProductionStop")->click();
    EXPECT_TRUE(WaitIdle());
    production::RecordStore store(production::ParseDatabaseUrl(Database().toStdString()));
    const auto records = store.List();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.Result, "pass");
        EXPECT_TRUE(r.EndedAt.isValid());
        EXPECT_EQ(r.ConfigAfter["configuration"].toObject()["trr_ms"].toInt(), 100);
    }
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join('\n').toStdString();
}

} // namespace

// A station per bus: the window's bus and the buses added to the table of stations, each with its bit rate,
// run at once into the same records, each row with its own state and counts; an added bus is opened by the
// station's job before any device is touched, and one that fails midway ends its own station, which its row
// says, while the others go on.
class StationsTest : public ProductionPageTest {
protected:
    QTableWidget* Stations() const { return Find<QTableWidget>("TableProductionStations"); }
    QString Cell(int row, int column) const {
        const QTableWidgetItem* item = Stations()->item(row, column);
        return item ? item->text() : QString();
    }
    // Adds a row for a bus at a bit rate.
    void AddBus(const QString& setting, uint32_t bitRate = kDefaultBitRate) {
        Button("btnProductionAddBus")->click();
        const int row = Stations()->rowCount() - 1;
        Stations()->item(row, 0)->setText(setting);
        auto* rate = qobject_cast<QComboBox*>(Stations()->cellWidget(row, 1));
        ASSERT_NE(rate, nullptr);
        rate->setCurrentIndex(rate->findData(bitRate));
    }
};

TEST_F(StationsTest, BusesThatCannotCarryAStationAreRefusedBeforeAnyDeviceIsTouched) {
    Open("sim:measure=0", true);
    dialogs.OpenAnswers = {Profile(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})")};
    Button("btnProductionOpenProfile")->click();
    Edit("EditProductionDatabase")->setText(Database());
    EXPECT_EQ(Cell(0, 0), "sim:measure=0");
    EXPECT_EQ(Cell(0, 1), "250 kbit/s");
    struct Case {
        QString Bus;
        const char* Says;
    };
    for (const Case& c :
         {Case{"", "Type the setting of the bus in row 2 of the stations"},
          Case{"sim:measure=0", "The bus sim:measure=0 has a station already: it is the window's bus"},
          Case{"sim:nonsense=1", "The bus sim:nonsense=1: "},
          Case{"sim:code=0A1B2C3D,nonsense=1", "The bus sim:code=(hidden),nonsense=1: "},
          Case{"/nonexistent/libpcan.so", "The bus /nonexistent/libpcan.so cannot be opened: "}}) {
        dialogs.Messages.clear();
        AddBus(c.Bus);
        Click("btnProductionStart");
        ASSERT_EQ(dialogs.Messages.size(), 1u) << c.Says;
        EXPECT_TRUE(dialogs.Messages[0].Text.startsWith(c.Says)) << dialogs.Messages[0].Text.toStdString();
        EXPECT_FALSE(dialogs.Messages[0].Text.contains("0A1B2C3D")) << dialogs.Messages[0].Text.toStdString();
        EXPECT_EQ(Label("LabelProductionState")->text(), "Stopped");
        EXPECT_EQ(DeviceBytes()[68], 0xF4) << c.Says; // untouched
        Stations()->setCurrentCell(1, 0);
        Button("btnProductionRemoveBus")->click();
        EXPECT_EQ(Stations()->rowCount(), 1);
    }
    // The window's bus stays.
    Stations()->setCurrentCell(0, 0);
    Button("btnProductionRemoveBus")->click();
    EXPECT_EQ(Stations()->rowCount(), 1);
    EXPECT_EQ(dialogs.Messages.size(), 2u);
    production::RecordStore store(production::ParseDatabaseUrl(Database().toStdString()));
    EXPECT_TRUE(store.List().empty());
}

TEST_F(StationsTest, AStationOnEachBusAndOneThatFailsMidway) {
    Open("sim:measure=0", true);
    dialogs.OpenAnswers = {Profile(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})")};
    Button("btnProductionOpenProfile")->click();
    Edit("EditProductionDatabase")->setText(Database());
    const QString second = "sim:measure=0,sa=0x81";
    // Its bus goes away with the reply to the device's first write.
    const QString failing = "sim:measure=0,sa=0x82,lose_bus_after=71";
    AddBus(second, 500000);
    AddBus(failing);
    Button("btnProductionStart")->click();
    for (const char* name : {"btnProductionAddBus", "btnProductionRemoveBus"})
        EXPECT_FALSE(Button(name)->isEnabled()) << name;
    EXPECT_FALSE(Stations()->cellWidget(1, 1)->isEnabled());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return Label("LabelProductionCounters")->text() == "Passed: 2   Partial: 1   Failed: 0" &&
                   Cell(2, 2) == "Stopped";
        },
        kJobHangMs))
        << Label("LabelProductionCounters")->text().toStdString() << " " << Cell(2, 2).toStdString();
    // Each station's own state and counts; the large state is the window's bus's.
    EXPECT_EQ(Label("LabelProductionState")->text(), "PASS");
    EXPECT_EQ(Label("LabelProductionIdentity")->text(), "Identity Number 74565");
    EXPECT_EQ(Cell(0, 2), "PASS: Identity Number 74565");
    EXPECT_EQ(Cell(1, 2), "PASS: Identity Number 74566"); // 0x81's own
    EXPECT_TRUE(Cell(2, 6).startsWith("The bus went away")) << Cell(2, 6).toStdString();
    for (int row : {0, 1}) {
        EXPECT_EQ(Cell(row, 3), "1") << row;
        EXPECT_EQ(Cell(row, 5), "0") << row;
    }
    EXPECT_EQ(Cell(2, 4), "1");
    QTableWidget* results = Find<QTableWidget>("TableProductionResults");
    ASSERT_EQ(results->rowCount(), 3);
    std::map<QString, QString> resultOf; // by bus
    for (int row = 0; row < 3; ++row) resultOf[results->item(row, 7)->text()] = results->item(row, 4)->text();
    EXPECT_EQ(resultOf, (std::map<QString, QString>{
                            {"sim:measure=0", "pass"}, {second, "pass"}, {failing, "partial"}}));
    // The others go on while the failed one stays stopped.
    QTest::qWait(static_cast<int>(2 * production::kStationRoundMs));
    EXPECT_TRUE(Cell(0, 2).startsWith("PASS")) << Cell(0, 2).toStdString();
    EXPECT_TRUE(Jobs().Busy());

    Button("btnProductionStop")->click();
    EXPECT_TRUE(WaitIdle());
    for (int row = 0; row < 3; ++row) EXPECT_EQ(Cell(row, 2), "Stopped") << row;
    // The failed bus is named once more when the stations have ended.
    ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join('\n').toStdString();
    EXPECT_TRUE(dialogs.Messages[0].Text.startsWith(failing + ": The bus went away"))
        << dialogs.Messages[0].Text.toStdString();
    EXPECT_EQ(DeviceBytes()[68], 100);
    for (const char* name : {"btnProductionAddBus", "btnProductionRemoveBus"})
        EXPECT_TRUE(Button(name)->isEnabled()) << name;

    production::RecordStore store(production::ParseDatabaseUrl(Database().toStdString()));
    std::map<std::string, std::string> recorded;
    for (const auto& r : store.List()) recorded[r.Bus] = r.Result;
    EXPECT_EQ(recorded, (std::map<std::string, std::string>{{"sim:measure=0", "pass"},
                                                            {second.toStdString(), "pass"},
                                                            {failing.toStdString(), "partial"}}));
}
