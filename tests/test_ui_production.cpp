// The production page: only with development mode, a profile opened and shown, the station started on the
// simulated bus off the GUI thread (PASS or FAIL with the identity number and the reason, the counts, the
// last results, the record in the database), and stopped after the current device.
#include <QTabWidget>
#include <QTemporaryDir>

#include "production/databaseurl.h"
#include "production/recordstore.h"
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
    EXPECT_EQ(Label("LabelProductionCounters")->text(), "Passed: 1   Failed: 0");
    QTableWidget* table = Find<QTableWidget>("TableProductionResults");
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 4)->text(), "pass");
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
    EXPECT_EQ(Label("LabelProductionCounters")->text(), "Passed: 1   Failed: 1");
    EXPECT_EQ(DeviceBytes()[68], 100);
    EXPECT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 4)->text(), "fail");
}

TEST_F(ProductionPageTest, ADatabaseThatCannotBeOpenedStopsTheStationWithItsReason) {
    Open("sim", true);
    dialogs.OpenAnswers = {Profile(R"({"format": "pelmora-profile/1", "configuration": {"trr_ms": 100}})")};
    Button("btnProductionOpenProfile")->click();
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Edit("EditProductionDatabase")->setText("sqlite:" + dir.filePath("file/records.sqlite"));
    Click("btnProductionStart");
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_TRUE(dialogs.Messages[0].Text.contains("is not a folder"))
        << dialogs.Messages[0].Text.toStdString();
    EXPECT_EQ(DeviceBytes()[68], 0xF4); // untouched
    EXPECT_TRUE(Button("btnProductionStart")->isEnabled());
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

} // namespace
