// The J1939 page against the simulated transmitter: discovery, read, PGN/SPN selection, write, faults.
#include <QCheckBox>
#include <QDate>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>
#include <cstring>

#include "device/transmitter.h"
#include "test_ui_fixture.h"

namespace {

tCanFrame Claim(uint32_t id) {
    tCanFrame f;
    f.Id = id;
    f.MsgType = MSGTYPE_EXTENDED;
    f.Len = 8;
    return f;
}

void PutFloat(std::array<uint8_t, 256>& bytes, int at, float value) {
    std::memcpy(&bytes[at], &value, 4);
}

} // namespace

class J1939PageTest : public WindowTest {
protected:
    // Addresses the transmitter at source address 0x80 (node 0) and reads it.
    void Read() {
        form->SpinEditSA->setValue(0x80);
        form->btnJ1939Read->setEnabled(true);
        form->btnJ1939Read->click();
    }
    QString Row(int r) const { return form->ListView->item(r, 1)->text(); }
    void ExpectButtonsUsable(bool writeToo) {
        EXPECT_TRUE(form->btnFindDevice->isEnabled());
        EXPECT_TRUE(form->btnJ1939Read->isEnabled());
        EXPECT_EQ(form->btnJ1939Write->isEnabled(), writeToo);
    }
    // Bytes of the 0x20FF downloads that reached the bus, by subindex.
    std::map<int, uint32_t> Downloads() {
        std::map<int, uint32_t> written;
        for (const tCanFrame& f : Bus().SentFrames())
            if (f.Id >= 0x600 && f.Id < 0x680 && (f.Data[0] & 0xE0) == 0x20 && f.Data[1] == 0xFF &&
                f.Data[2] == 0x20)
                written[f.Data[3]] = f.Data[4] | f.Data[5] << 8 | f.Data[6] << 16 | uint32_t(f.Data[7]) << 24;
        return written;
    }
};

TEST_F(J1939PageTest, DiscoveryTakesAClaimToTheGlobalAddressAndReads) {
    Open();
    SteadyClock().CallAt(SteadyClock().Now() + std::chrono::milliseconds(50),
                         [this] { Bus().Inject(Claim(0x18EEFF80)); });
    form->btnFindDevice->click();
    EXPECT_EQ(form->SpinEditSA->text(), QStringLiteral("128"));
    EXPECT_EQ(form->DMU()->NodeId, 0);
    EXPECT_FALSE(form->ScrollBox1->isHidden());
    EXPECT_EQ(Row(2), QStringLiteral("4711"));
    ExpectButtonsUsable(true);
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

TEST_F(J1939PageTest, DiscoveryClampsSourceAddress254To253AndNode125) {
    Open("sim:sa=253");
    SteadyClock().CallAt(SteadyClock().Now() + std::chrono::milliseconds(50),
                         [this] { Bus().Inject(Claim(0x18EEFFFE)); });
    form->btnFindDevice->click();
    EXPECT_EQ(form->SpinEditSA->text(), QStringLiteral("253"));
    EXPECT_EQ(form->DMU()->NodeId, 125);
    EXPECT_EQ(form->SpinEditSourceAddress->text(), QStringLiteral("253"));
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

TEST_F(J1939PageTest, DiscoveryIgnoresQueuedClaimsAndClaimsToOneDestination) {
    Open();
    form->SetDiscoveryWindowMs(300);
    // The transmitter claimed its address when the bus opened; one more claim waits in the queue.
    Bus().Inject(Claim(0x18EEFF80));
    SteadyClock().CallAt(SteadyClock().Now() + std::chrono::milliseconds(50), [this] {
        Bus().Inject(Claim(0x18EE0581)); // to destination 5
        tCanFrame standard = Claim(0x0EFF);
        standard.MsgType = MSGTYPE_STANDARD;
        Bus().Inject(standard);
    });
    form->btnFindDevice->click();
    EXPECT_EQ(form->SpinEditSA->text(), QStringLiteral("0"));
    EXPECT_TRUE(form->ScrollBox1->isHidden());
    EXPECT_TRUE(form->btnFindDevice->isEnabled());
    EXPECT_FALSE(form->btnJ1939Read->isEnabled());
    EXPECT_TRUE(dialogs.Messages.empty());
}

TEST_F(J1939PageTest, ReadShowsEveryFieldOfTheTransmitter) {
    Open();
    Read();
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    EXPECT_TRUE(form->cbArbitraryAddressCapable->isChecked());
    EXPECT_EQ(form->SpinEditFunction->value(), 0x80);
    EXPECT_EQ(form->SpinEditPriority->value(), 6);
    EXPECT_EQ(form->SpinEditDataPage->value(), 0);
    EXPECT_EQ(form->SpinEditSourceAddress->value(), 0x80);
    EXPECT_EQ(form->edPDUFormatSpecific->text(), QStringLiteral("FEEF"));
    const QStringList rows = {QStringLiteral("74565"),
                              QStringLiteral("291"),
                              QStringLiteral("4711"),
                              QStringLiteral("0 ... 250 bar"),
                              QLocale().toString(QDate(2021, 6, 15), QLocale::ShortFormat),
                              QStringLiteral("1.2")};
    for (int r = 0; r < 6; ++r) EXPECT_EQ(Row(r), rows[r]) << r;
    EXPECT_EQ(form->ComboBoxPGN->currentText(), QStringLiteral("65263 - Engine Fluid Level/Pressure 1"));
    EXPECT_EQ(form->ComboBoxSPN->currentText(), QStringLiteral("100 - Engine Oil Pressure"));
    EXPECT_EQ(form->SpinEditTRR->value(), 500);
    EXPECT_TRUE(form->lblDefaultTRR->isHidden());
    EXPECT_FALSE(form->ScrollBox1->isHidden());
    ExpectButtonsUsable(true);
}

TEST_F(J1939PageTest, ReadOfUnusualContent) {
    Open();
    // PGN 0x1234 outside the catalogue, rate 2000, a negative product code, a day 0 and a range in psi.
    SetDeviceByte(10, 0x34);
    SetDeviceByte(11, 0x12);
    SetDeviceByte(68, 0xD0);
    SetDeviceByte(69, 0x07);
    SetDeviceByte(20, 0x80);
    SetDeviceByte(32, 0);
    Bus().WithTransmitter(0, [](SimTransmitter& t) {
        PutFloat(t.Eeprom(), 27, 1.6f);
        t.Eeprom()[31] = 31;
    });
    Read();
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    EXPECT_EQ(form->ComboBoxPGN->currentIndex(), -1);
    EXPECT_EQ(form->ComboBoxSPN->count(), 0);
    EXPECT_EQ(form->edPDUFormatSpecific->text(), QStringLiteral("1234"));
    EXPECT_EQ(form->SpinEditTRR->value(), 2000);
    EXPECT_TRUE(form->lblDefaultTRR->isHidden()) << "no pair selected: no default to show";
    EXPECT_TRUE(Row(2).startsWith(u'-'));
    const QString separator = QLocale().decimalPoint();
    EXPECT_EQ(Row(3), QStringLiteral("0 ... 1") + separator + QStringLiteral("60000002384186 unknown unit"));
    EXPECT_EQ(Row(4), QString::fromStdString(InvalidDateText(0, 6, 2021)));
    EXPECT_EQ(Row(5), QStringLiteral("1.2")) << "the read goes on after an invalid date";
    ExpectButtonsUsable(true);
}

TEST_F(J1939PageTest, ARateOtherThanTheDefaultShowsTheDefault) {
    Open();
    SetDeviceByte(68, 0xD0);
    SetDeviceByte(69, 0x07);
    Read();
    EXPECT_EQ(form->SpinEditTRR->value(), 2000);
    EXPECT_FALSE(form->lblDefaultTRR->isHidden());
    EXPECT_EQ(form->lblDefaultTRR->text(), QStringLiteral("Default: 500ms"));
}

TEST_F(J1939PageTest, PgnSpnAndRateHandlers) {
    Open();
    Read();
    Pick(form->ComboBoxPGN, QStringLiteral("65198 - "));
    ASSERT_EQ(form->ComboBoxSPN->count(), 6);
    EXPECT_EQ(form->ComboBoxSPN->itemText(0), QStringLiteral("46 - Pneumatic Supply Pressure"));
    EXPECT_EQ(form->ComboBoxSPN->itemText(5), QStringLiteral("1090 - Air Suspension Supply Pressure"));
    EXPECT_EQ(form->ComboBoxSPN->currentIndex(), 0);
    EXPECT_EQ(form->SpinEditTRR->value(), 1000);
    EXPECT_TRUE(form->lblDefaultTRR->isHidden());

    Pick(form->ComboBoxPGN, QStringLiteral("65263 - "));
    Pick(form->ComboBoxSPN, QStringLiteral("100 - "));
    struct Typed {
        const char* text;
        bool shown;
    };
    for (const Typed& t : {Typed{"250", true}, Typed{"500", false}, Typed{"abc", true}}) {
        form->SpinEditTRR->setText(QString::fromLatin1(t.text));
        EXPECT_EQ(!form->lblDefaultTRR->isHidden(), t.shown) << t.text;
        if (t.shown) {
            EXPECT_EQ(form->lblDefaultTRR->text(), QStringLiteral("Default: 500ms"));
        }
    }
    // Selecting from code runs no handler.
    form->ComboBoxPGN->setCurrentIndex(0);
    EXPECT_EQ(form->ComboBoxSPN->currentText(), QStringLiteral("100 - Engine Oil Pressure"));
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

TEST_F(J1939PageTest, WriteSendsTheValuesAndScalingOfTheChosenPair) {
    struct Case {
        const char* pgn;
        const char* spn;
        float rangeEnd;
        std::array<uint8_t, 4> q;
        uint8_t dataLength;
        uint8_t startByte;
    };
    const Case cases[] = {
        {"65283 - ", "4 - ", 250.0f, {0x00, 0x40, 0x1C, 0x47}, 2, 0},
        {"65263 - ", "100 - ", 250.0f, {0x00, 0x50, 0xC3, 0x45}, 1, 3},
        {"65263 - ", "100 - ", 10.0f, {0x00, 0x00, 0x7A, 0x43}, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pgn);
        Open();
        Bus().WithTransmitter(0, [&](SimTransmitter& t) { PutFloat(t.Eeprom(), 27, c.rangeEnd); });
        Read();
        Pick(form->ComboBoxPGN, QString::fromLatin1(c.pgn));
        Pick(form->ComboBoxSPN, QString::fromLatin1(c.spn));
        form->cbArbitraryAddressCapable->setChecked(true);
        form->SpinEditIndustryGroup->setValue(2);
        form->SpinEditVehicleSystemInstance->setValue(5);
        form->SpinEditPriority->setValue(6);
        form->SpinEditDataPage->setValue(1);
        form->SpinEditTRR->setValue(1000);
        Bus().ClearSentFrames();
        form->btnJ1939Write->click();
        EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
        EXPECT_TRUE(form->btnJ1939Write->isEnabled());

        const std::array<uint8_t, 256> b = DeviceBytes();
        EXPECT_EQ(b[8], 0xA5);
        EXPECT_EQ(b[12], 0x19);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(b[56 + k], c.q[k]) << k;
        EXPECT_EQ(b[68], 0xE8);
        EXPECT_EQ(b[69], 0x03);
        EXPECT_EQ(b[70], c.dataLength);
        EXPECT_EQ(b[71], c.startByte);
        const std::map<int, uint32_t> sent = Downloads();
        EXPECT_EQ(sent.count(1) + sent.count(2) + sent.count(3) + sent.count(4), 0u)
            << "NAME identity is never written";

        // A second read shows what was written.
        Read();
        EXPECT_EQ(form->ComboBoxPGN->currentText().left(8), QString::fromLatin1(c.pgn).left(8));
        EXPECT_EQ(form->SpinEditIndustryGroup->value(), 2);
        EXPECT_EQ(form->SpinEditVehicleSystemInstance->value(), 5);
        EXPECT_EQ(form->SpinEditPriority->value(), 6);
        EXPECT_EQ(form->SpinEditDataPage->value(), 1);
        EXPECT_EQ(form->SpinEditTRR->value(), 1000);
        form.reset();
        UnloadCanDriver();
    }
}

TEST_F(J1939PageTest, WriteWithoutAPairSendsNothing) {
    Open();
    SetDeviceByte(10, 0x34); // PGN outside the catalogue: no SPN list
    Read();
    Bus().ClearSentFrames();
    form->btnJ1939Write->click();
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Plain);
    EXPECT_EQ(dialogs.Messages[0].Text, QStringLiteral("Error! Please check values!"));
    EXPECT_TRUE(Bus().SentFrames().empty());
    EXPECT_TRUE(form->btnJ1939Write->isEnabled());
}

TEST_F(J1939PageTest, TransferFaultsGiveTheirMessagesAndLeaveTheButtonsUsable) {
    struct Case {
        const char* name;
        std::function<void(SimFaults&)> fault;
        QStringList messages;
        bool shown;
        bool writable; // only a complete block may be written back
    };
    const Case cases[] = {
        {"silent",
         [](SimFaults& f) { f.Silent = true; },
         {QStringLiteral("No pressure transmitter found!")},
         false,
         false},
        {"refused",
         [](SimFaults& f) { f.RefuseSendStatus = CAN_ERR_BUSOFF; },
         {QStringLiteral("No pressure transmitter found!")},
         false,
         false},
        {"abort on byte 20",
         [](SimFaults& f) {
             f.AbortOn[{0x20FF, 20}] = 0x06020000;
         },
         {QStringLiteral("SDO-Abort: ") + QString::fromStdString(SdoAbortText(0x06020000))},
         true,
         false},
        {"abort on the revision",
         [](SimFaults& f) {
             f.AbortOn[{0x1018, 3}] = 0x06090011;
         },
         {QStringLiteral("SDO-Abort: ") + QString::fromStdString(SdoAbortText(0x06090011))},
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        SetFaults(c.fault);
        Read();
        EXPECT_EQ(Texts(), c.messages);
        EXPECT_EQ(!form->ScrollBox1->isHidden(), c.shown);
        ExpectButtonsUsable(c.writable);
        form.reset();
        UnloadCanDriver();
        dialogs.Clear();
    }
}

TEST_F(J1939PageTest, AFailedBlockReadShowsTheBytesReadSoFar) {
    Open();
    SetFaults([](SimFaults& f) { f.AbortOn[{0x20FF, 22}] = 0x06020000; });
    Read();
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(Row(0), QStringLiteral("0"));
    EXPECT_EQ(Row(1), QStringLiteral("0"));
    EXPECT_EQ(Row(2), QStringLiteral("4711"));
    EXPECT_EQ(form->SpinEditFunction->value(), 0);
    EXPECT_EQ(Row(5), QStringLiteral("1.2"));
    ExpectButtonsUsable(false); // zeros must not be written back over the configuration
}

TEST_F(J1939PageTest, ALockedTransmitterWithAnotherCodeIsNotFound) {
    Open("sim:code=DEADBEEF");
    Read();
    EXPECT_EQ(Texts(), QStringList{QStringLiteral("No pressure transmitter found!")});
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_TRUE(form->ScrollBox1->isHidden());
}

TEST_F(J1939PageTest, FailedWritesAreReportedInOneBox) {
    Open();
    Read();
    SetFaults([](SimFaults& f) { f.RefuseSendStatus = CAN_ERR_BUSOFF; });
    form->btnJ1939Write->click();
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_TRUE(dialogs.Messages[0].Text.contains(QString::fromStdString(CanErrorText(CAN_ERR_BUSOFF))))
        << dialogs.Messages[0].Text.toStdString();
    EXPECT_TRUE(form->btnJ1939Write->isEnabled());
}
