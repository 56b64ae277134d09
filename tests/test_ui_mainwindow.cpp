// The main window's start-up: layouts by settings file, lists and headers, a failing adapter.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <tuple>

#include "test_ui_fixture.h"
#include "ui/controls.h"
#include "ui/options.h"

namespace {

// A bus whose adapter is there but does not start; unanswered: the driver's call that did not return.
class DeadAdapter : public BackendBase {
public:
    explicit DeadAdapter(std::string unanswered = {})
        : BackendBase("deadadapter"), unanswered_(std::move(unanswered)) {}
    uint32_t Open(uint32_t, BusSink&) override { return CAN_ERR_ILLHW; }
    void Close() override {}
    uint32_t Status() override { return CAN_ERR_ILLCLIENT; }
    uint32_t Write(const tCanFrame&) override { return CAN_ERR_ILLCLIENT; }
    std::string DriverText() override { return {}; }
    std::string UnansweredCall() override { return unanswered_; }

private:
    std::string unanswered_;
};

} // namespace

using MainWindowTest = WindowTest;

TEST_F(MainWindowTest, WithoutSettingsTheJ1939PageStandsAloneWithoutTabs) {
    Open();
    form->show();
    EXPECT_FALSE(form->DevelopmentMode());
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Pelmora CANopen"));
    EXPECT_EQ(DialogParent(), form.get()) << "message boxes belong to the main window";
    EXPECT_EQ(Find("TabSheetJ1939")->parentWidget(), Find("PanelJ1939"));
    EXPECT_TRUE(Find("TabSheetJ1939")->isVisible());
    EXPECT_FALSE(Find("PageControl1")->isVisible());
    EXPECT_FALSE(Find("TabSheetEntwicklung")->isVisible());
    EXPECT_FALSE(Find("TabSheetEEPROM")->isVisible());
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

TEST_F(MainWindowTest, DevelopmentModeShowsFourTabsWithJ1939Active) {
    Open("sim", true);
    form->show();
    EXPECT_TRUE(form->DevelopmentMode());
    auto* pages = Find<QTabWidget>("PageControl1");
    ASSERT_EQ(pages->count(), 4);
    EXPECT_EQ(pages->tabText(0), QStringLiteral("J1939"));
    EXPECT_EQ(pages->tabText(1), QStringLiteral("Entwicklung"));
    EXPECT_EQ(pages->tabText(2), QStringLiteral("EEPROM"));
    EXPECT_EQ(pages->tabText(3), QStringLiteral("Production"));
    EXPECT_EQ(pages->currentWidget(), Find("TabSheetJ1939"));
    EXPECT_TRUE(pages->isVisible());
}

// The window's help (and so its man page), the settings template and the settings dialog's check box name
// every page that development mode adds: the help and the check box by what the page is for, the template
// by its tab's text.
TEST_F(MainWindowTest, HelpSettingsTemplateAndSettingsDialogNameEveryPageOfDevelopmentMode) {
    Open("sim", true);
    auto* pages = Find<QTabWidget>("PageControl1");
    const QString checkBox =
        WithoutMnemonic(form->ShowSettingsDialog()->findChild<QCheckBox*>("CheckBoxEntwicklung")->text());
    const QString help = QString::fromUtf8(WindowProgram().Description);
    QFile templateFile(PELMORA_SOURCE_DIR "/app/pelmora-j1939.ini");
    ASSERT_TRUE(templateFile.open(QIODevice::ReadOnly));
    const QString settingsTemplate = QString::fromUtf8(templateFile.readAll());
    const std::pair<QString, QString> named[] = {
        {QStringLiteral("Entwicklung"), QStringLiteral("development")},
        {QStringLiteral("EEPROM"), QStringLiteral("EEPROM")},
        {QStringLiteral("Production"), QStringLiteral("Production")},
    };
    ASSERT_EQ(pages->count(), 1 + static_cast<int>(std::size(named)));
    for (int i = 1; i < pages->count(); ++i) {
        const auto& [tab, inHelp] = named[i - 1];
        EXPECT_EQ(pages->tabText(i), tab);
        EXPECT_TRUE(help.contains(QRegularExpression("\\b" + inHelp + "\\b[^.]* pages\\.")))
            << help.toStdString();
        EXPECT_TRUE(settingsTemplate.contains(u'"' + tab + u'"')) << settingsTemplate.toStdString();
        EXPECT_TRUE(checkBox.contains(QRegularExpression("\\b" + inHelp + "\\b[^.]* pages$",
                                                         QRegularExpression::CaseInsensitiveOption)))
            << checkBox.toStdString();
    }
}

TEST_F(MainWindowTest, StartStateOfTheJ1939Page) {
    Open();
    QComboBox* pgn = Combo("ComboBoxPGN");
    ASSERT_EQ(pgn->count(), 57);
    EXPECT_EQ(pgn->currentIndex(), 0);
    EXPECT_EQ(pgn->itemText(0), QStringLiteral("1792 - General Purpose Valve Pressure"));
    EXPECT_EQ(pgn->itemText(56), QStringLiteral("65292 - Manufacturer specific - 10000 psi"));
    EXPECT_EQ(Combo("ComboBoxSPN")->count(), 0);
    EXPECT_EQ(Spin("SpinEditTRR")->text(), QStringLiteral("100"));
    EXPECT_TRUE(Label("lblDefaultTRR")->isHidden());
    EXPECT_TRUE(Find("ScrollBox1")->isHidden());
    EXPECT_TRUE(Button("btnFindDevice")->isEnabled());
    EXPECT_FALSE(Button("btnJ1939Read")->isEnabled());
    EXPECT_FALSE(Button("btnJ1939Write")->isEnabled());
    EXPECT_FALSE(Spin("SpinEditSA")->isEnabled());
    EXPECT_EQ(Jobs().Node(), 0);
    auto* list = Find<QTableWidget>("ListView");
    ASSERT_EQ(list->rowCount(), 6);
    EXPECT_EQ(list->item(4, 0)->text(), QStringLiteral("Date of Manufacture"));
    ASSERT_NE(list->item(4, 1), nullptr);
    EXPECT_EQ(list->item(4, 1)->text(), QString());
    // The NAME and identifier fields take the ranges of their fields.
    EXPECT_EQ(Spin("SpinEditIndustryGroup")->maximum(), 7);
    EXPECT_EQ(Spin("SpinEditVehicleSystemInstance")->maximum(), 15);
    EXPECT_EQ(Spin("SpinEditFunctionInstance")->maximum(), 31);
    EXPECT_EQ(Spin("SpinEditSourceAddress")->maximum(), 253);
}

TEST_F(MainWindowTest, EepromGridHeaders) {
    Open("sim", true);
    QTableWidget* grid = Grid();
    ASSERT_EQ(grid->columnCount(), 16);
    ASSERT_EQ(grid->rowCount(), 16);
    const QString digits = QStringLiteral("0123456789ABCDEF");
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(grid->horizontalHeaderItem(i)->text(), u'x' + digits[i]);
        EXPECT_EQ(grid->verticalHeaderItem(i)->text(), digits[i] + u'x');
    }
    EXPECT_EQ(Cell(0x5A), QString());
    EXPECT_EQ(Label("PanelEE_CRC")->text(), QStringLiteral(" CRC"));
}

TEST_F(MainWindowTest, AMissingDriverIsShownAndTheWindowOpensWithDeviceButtonsHarmless) {
    Open("/nonexistent/libpcan-missing.so");
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(dialogs.Messages[0].Caption, QStringLiteral("Pelmora J1939"));
    EXPECT_EQ(Combo("ComboBoxPGN")->count(), 0);
    form->show();
    EXPECT_TRUE(form->isVisible());

    dialogs.Clear();
    for (const char* button : {"btnFindDevice", "btnEERead", "btnResetNode", "btnJ1939Write"}) {
        Button(button)->setEnabled(true);
        Button(button)->click();
    }
    EXPECT_FALSE(Jobs().Busy());
    ASSERT_EQ(Texts(), QStringList(4, QStringLiteral("The CAN adapter is not open.")));
    EXPECT_TRUE(Button("btnFindDevice")->isEnabled());
    EXPECT_TRUE(Button("btnEERead")->isEnabled());
    EXPECT_EQ(Label("StatusBusState")->text(), QStringLiteral("not open"));
    EXPECT_EQ(Label("StatusBus")->toolTip(), QStringLiteral("Bus: /nonexistent/libpcan-missing.so"));
}

// The hardware message (and the note of a try to open it again, with the driver's text) names the driver's
// call that did not return, when that was why.
TEST_F(MainWindowTest, AnAdapterThatDoesNotStartGivesTheHardwareMessageAndNoPgnList) {
    const std::string hung = "the driver library /x/libdrv.so did not return from CAN_Init within 1 s";
    const QString refused = QStringLiteral("Fehler beim der Initialisierung der Hardware");
    const QString again = "Reconnecting failed: " + refused + ": Illegal HW-handle";
    const std::tuple<std::string, QString, QString> cases[] = {
        {"", refused + u'.', again},
        {hung, refused + " (" + ToQ(hung) + u')', again + " (" + ToQ(hung) + u')'},
    };
    for (const auto& [unanswered, message, reconnecting] : cases) {
        Close();
        dialogs.Clear();
        WriteSettings(QStringLiteral("[Vexlor]\r\nEntwicklung=1\r\n"));
        Settings settings = LoadSettings(true);
        buses = std::make_unique<BusFactory>(SteadyClock());
        buses->Register("deadadapter", [unanswered = unanswered](const std::string&, Clock&) {
            return std::make_unique<DeadAdapter>(unanswered);
        });
        connection = std::make_unique<BusConnection>(*buses, BusChoice{"deadadapter"});
        form = std::make_unique<MainWindow>(settings, *connection, SteadyClock());
        EXPECT_EQ(Texts(), QStringList{message});
        Jobs().Reconnect();
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(Label("StatusJob")->text(), reconnecting);
    }
    EXPECT_EQ(Combo("ComboBoxPGN")->count(), 0);
    EXPECT_TRUE(form->DevelopmentMode());
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return Label("StatusBusState")->text() == "not open"; }, kJobHangMs));

    // An adapter that did not start is no bus: device work says so.
    dialogs.Clear();
    Click("btnFindDevice");
    EXPECT_EQ(Texts(), QStringList{QStringLiteral("The CAN adapter is not open.")});
    EXPECT_TRUE(Button("btnFindDevice")->isEnabled());
    EXPECT_FALSE(Button("btnJ1939Read")->isEnabled());
}

TEST_F(MainWindowTest, ActivationFocusesFindDeviceAndTheListViewPassesTheFocusOn) {
    Open();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    EXPECT_TRUE(Button("btnFindDevice")->hasFocus());
    Find("ScrollBox1")->show();
    Find("ListView")->setFocus(Qt::MouseFocusReason);
    EXPECT_FALSE(Find("ListView")->hasFocus());
    EXPECT_TRUE(Find("ScrollBox1")->hasFocus());
}

namespace {

// Points XDG_CONFIG_DIRS somewhere else while it lives.
class ConfigDirsScope {
public:
    explicit ConfigDirsScope(const QByteArray& dirs) : saved_(qgetenv("XDG_CONFIG_DIRS")) {
        qputenv("XDG_CONFIG_DIRS", dirs);
    }
    ~ConfigDirsScope() { qputenv("XDG_CONFIG_DIRS", saved_); }
    ConfigDirsScope(const ConfigDirsScope&) = delete;
    ConfigDirsScope& operator=(const ConfigDirsScope&) = delete;

private:
    QByteArray saved_;
};

tCanFrame ClaimFrom(uint8_t sourceAddress) {
    tCanFrame f;
    f.Id = 0x18EEFF00u | sourceAddress;
    f.MsgType = MSGTYPE_EXTENDED;
    f.Len = 8;
    return f;
}

} // namespace

TEST_F(MainWindowTest, ASettingsFolderThatCannotBeCreatedIsOneWarningAndTheWindowWorks) {
    // Not even root can create a folder below a plain file.
    QTemporaryDir dir;
    QFile plain(dir.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString folder = plain.fileName() + QStringLiteral("/xdg/Vexlor/pelmora-j1939");
    {
        ConfigDirsScope dirs((plain.fileName() + QStringLiteral("/xdg")).toUtf8());
        Open("sim");
    }
    ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Warning);
    EXPECT_EQ(dialogs.Messages[0].Caption, QStringLiteral("Warning"));
    EXPECT_EQ(dialogs.Messages[0].Text, QStringLiteral("Kann ") + folder + QStringLiteral(" nicht anlegen."));

    // The adapter is open, the PGN list filled, and a transmitter can be found and read.
    ASSERT_NE(connection->Current(), nullptr);
    EXPECT_EQ(Combo("ComboBoxPGN")->count(), 57);
    dialogs.Clear();
    QTimer claims;
    QObject::connect(&claims, &QTimer::timeout, [this] { Bus().Inject(ClaimFrom(0x80)); });
    claims.start(20);
    Click("btnFindDevice");
    EXPECT_EQ(Spin("SpinEditSA")->text(), QStringLiteral("128"));
    EXPECT_FALSE(Find("ScrollBox1")->isHidden());
    EXPECT_TRUE(Find("btnJ1939Write")->isEnabled());
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

TEST_F(MainWindowTest, SettingsValuesThatDoNotParseAreOneWarningNamingKeysAndFile) {
    WriteSettings(QStringLiteral("[Vexlor]\r\n"
                                 "Entwicklung=1 ; pages of the window test\r\n"
                                 "ServiceAccessCode=0A0B0C0D ; the code\r\n"
                                 "Bus=socketcan:can0 ; the adapter\r\n"));
    Open("sim");
    ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Warning);
    const QStringList lines = dialogs.Messages[0].Text.split(u'\n');
    ASSERT_EQ(lines.size(), 3) << dialogs.Messages[0].Text.toStdString();
    const char* keys[] = {"Entwicklung", "Bus", "ServiceAccessCode"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(lines[i].contains(SettingsPath())) << lines[i].toStdString();
        EXPECT_TRUE(lines[i].contains(QLatin1String(keys[i]))) << lines[i].toStdString();
    }
    EXPECT_FALSE(dialogs.Messages[0].Text.contains(QStringLiteral("0A0B0C0D")));

    // The defaults apply; the bus given on the command line is open.
    EXPECT_FALSE(form->DevelopmentMode());
    ASSERT_NE(connection->Current(), nullptr);
    EXPECT_EQ(Combo("ComboBoxPGN")->count(), 57);
}
