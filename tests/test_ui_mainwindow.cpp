// The main window's start-up: layouts by settings file, lists and headers, a failing adapter.
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include "test_ui_fixture.h"

namespace {

// A bus whose adapter is there but does not start.
class DeadAdapter : public CanBackend {
public:
    uint32_t Init(uint16_t, int, bool, int, uint32_t, uint16_t) override { return CAN_ERR_ILLHW; }
    uint32_t Close() override { return CAN_ERR_OK; }
    uint32_t Status() override { return CAN_ERR_ILLCLIENT; }
    uint32_t Write(const tCanFrame&) override { return CAN_ERR_ILLCLIENT; }
    // A broken driver that never reports an empty queue.
    uint32_t Read(tCanFrame& frame) override {
        frame = tCanFrame{};
        return CAN_ERR_OK;
    }
    uint32_t VersionInfo(char* text) override {
        text[0] = '\0';
        return CAN_ERR_OK;
    }
    bool Attach(BusSink*) override { return false; }
    std::string Name() const override { return "deadadapter"; }
};

} // namespace

using MainWindowTest = WindowTest;

TEST_F(MainWindowTest, WithoutSettingsTheJ1939PageStandsAloneWithoutTabs) {
    Open();
    form->show();
    EXPECT_FALSE(form->DevelopmentMode());
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Pelmora CANopen"));
    EXPECT_EQ(form->TabSheetJ1939->parentWidget(), form->PanelJ1939);
    EXPECT_TRUE(form->TabSheetJ1939->isVisible());
    EXPECT_FALSE(form->PageControl1->isVisible());
    EXPECT_FALSE(form->TabSheetEntwicklung->isVisible());
    EXPECT_FALSE(form->TabSheetEEPROM->isVisible());
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

TEST_F(MainWindowTest, DevelopmentModeShowsThreeTabsWithJ1939Active) {
    Open("sim", true);
    form->show();
    EXPECT_TRUE(form->DevelopmentMode());
    ASSERT_EQ(form->PageControl1->count(), 3);
    EXPECT_EQ(form->PageControl1->tabText(0), QStringLiteral("J1939"));
    EXPECT_EQ(form->PageControl1->tabText(1), QStringLiteral("Entwicklung"));
    EXPECT_EQ(form->PageControl1->tabText(2), QStringLiteral("EEPROM"));
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheetJ1939);
    EXPECT_TRUE(form->PageControl1->isVisible());
}

TEST_F(MainWindowTest, StartStateOfTheJ1939Page) {
    Open();
    ASSERT_EQ(form->ComboBoxPGN->count(), 57);
    EXPECT_EQ(form->ComboBoxPGN->currentIndex(), 0);
    EXPECT_EQ(form->ComboBoxPGN->itemText(0), QStringLiteral("1792 - General Purpose Valve Pressure"));
    EXPECT_EQ(form->ComboBoxPGN->itemText(56), QStringLiteral("65292 - Manufacturer specific - 10000 psi"));
    EXPECT_EQ(form->ComboBoxSPN->count(), 0);
    EXPECT_EQ(form->SpinEditTRR->text(), QStringLiteral("100"));
    EXPECT_TRUE(form->lblDefaultTRR->isHidden());
    EXPECT_TRUE(form->ScrollBox1->isHidden());
    EXPECT_TRUE(form->btnFindDevice->isEnabled());
    EXPECT_FALSE(form->btnJ1939Read->isEnabled());
    EXPECT_FALSE(form->btnJ1939Write->isEnabled());
    EXPECT_FALSE(form->SpinEditSA->isEnabled());
    ASSERT_NE(form->DMU(), nullptr);
    ASSERT_EQ(form->ListView->rowCount(), 6);
    EXPECT_EQ(form->ListView->item(4, 0)->text(), QStringLiteral("Date of Manufacture"));
    ASSERT_NE(form->ListView->item(4, 1), nullptr);
    EXPECT_EQ(form->ListView->item(4, 1)->text(), QString());
}

TEST_F(MainWindowTest, EepromGridHeaders) {
    Open("sim", true);
    QTableWidget* grid = form->StringGridEEPROM;
    ASSERT_EQ(grid->columnCount(), 16);
    ASSERT_EQ(grid->rowCount(), 16);
    const QString digits = QStringLiteral("0123456789ABCDEF");
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(grid->horizontalHeaderItem(i)->text(), u'x' + digits[i]);
        EXPECT_EQ(grid->verticalHeaderItem(i)->text(), digits[i] + u'x');
    }
    EXPECT_EQ(form->CellText(0x5A), QString());
    EXPECT_EQ(form->PanelEE_CRC->text(), QStringLiteral(" CRC"));
}

TEST_F(MainWindowTest, AMissingDriverIsShownAndTheWindowOpensWithDeviceButtonsHarmless) {
    Open("/nonexistent/libpcan-missing.so");
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(dialogs.Messages[0].Caption, QStringLiteral("Pelmora J1939"));
    EXPECT_EQ(form->ComboBoxPGN->count(), 0);
    form->show();
    EXPECT_TRUE(form->isVisible());

    dialogs.Clear();
    form->btnFindDevice->click();
    form->btnEERead->click();
    form->btnResetNode->click();
    ASSERT_EQ(dialogs.Messages.size(), 3u);
    EXPECT_EQ(dialogs.Messages[0].Text, QStringLiteral("The CAN adapter is not open."));
    EXPECT_TRUE(form->btnFindDevice->isEnabled());
    EXPECT_TRUE(form->btnEERead->isEnabled());
}

TEST_F(MainWindowTest, AnAdapterThatDoesNotStartGivesTheHardwareMessageAndNoPgnList) {
    RegisterBusBackend("deadadapter",
                       [](const std::string&, Clock&) { return std::make_unique<DeadAdapter>(); });
    Open("deadadapter", true);
    ASSERT_EQ(Texts(), QStringList{QStringLiteral("Fehler beim der Initialisierung der Hardware.")});
    EXPECT_EQ(form->ComboBoxPGN->count(), 0);
    EXPECT_TRUE(form->DevelopmentMode());

    // Discovery stays bounded although the driver never reports an empty queue.
    dialogs.Clear();
    form->SetDiscoveryWindowMs(100);
    form->btnFindDevice->click();
    EXPECT_TRUE(dialogs.Messages.empty());
    EXPECT_TRUE(form->btnFindDevice->isEnabled());
    EXPECT_FALSE(form->btnJ1939Read->isEnabled());
}

TEST_F(MainWindowTest, ActivationFocusesFindDeviceAndTheListViewPassesTheFocusOn) {
    Open();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    EXPECT_TRUE(form->btnFindDevice->hasFocus());
    form->ScrollBox1->show();
    form->ListView->setFocus(Qt::MouseFocusReason);
    EXPECT_FALSE(form->ListView->hasFocus());
    EXPECT_TRUE(form->ScrollBox1->hasFocus());
}
