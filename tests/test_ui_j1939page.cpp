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
        Spin("SpinEditSA")->setValue(0x80);
        Button("btnJ1939Read")->setEnabled(true);
        Click("btnJ1939Read");
    }
    QString Row(int r) const { return Find<QTableWidget>("ListView")->item(r, 1)->text(); }
    void ExpectButtonsUsable(bool writeToo) {
        EXPECT_TRUE(Button("btnFindDevice")->isEnabled());
        EXPECT_TRUE(Button("btnJ1939Read")->isEnabled());
        EXPECT_EQ(Button("btnJ1939Write")->isEnabled(), writeToo);
    }
    // "Find Device" while another node keeps claiming its address (id: the claim's identifier).
    void FindWhileClaiming(uint32_t id) {
        QTimer claims;
        QObject::connect(&claims, &QTimer::timeout, [this, id] { Bus().Inject(Claim(id)); });
        claims.start(20);
        Click("btnFindDevice");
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
    FindWhileClaiming(0x18EEFF80);
    EXPECT_EQ(Spin("SpinEditSA")->text(), QStringLiteral("128"));
    EXPECT_EQ(Jobs().Node(), 0);
    EXPECT_FALSE(Find("ScrollBox1")->isHidden());
    EXPECT_EQ(Row(2), QStringLiteral("4711"));
    ExpectButtonsUsable(true);
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

TEST_F(J1939PageTest, DiscoveryClampsSourceAddress254To253AndNode125) {
    Open("sim:sa=253");
    FindWhileClaiming(0x18EEFFFE);
    EXPECT_EQ(Spin("SpinEditSA")->text(), QStringLiteral("253"));
    EXPECT_EQ(Jobs().Node(), 125);
    EXPECT_EQ(Spin("SpinEditSourceAddress")->text(), QStringLiteral("253"));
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
    Click("btnFindDevice");
    EXPECT_EQ(Spin("SpinEditSA")->text(), QStringLiteral("0"));
    EXPECT_TRUE(Find("ScrollBox1")->isHidden());
    EXPECT_TRUE(Button("btnFindDevice")->isEnabled());
    EXPECT_FALSE(Button("btnJ1939Read")->isEnabled());
    EXPECT_TRUE(dialogs.Messages.empty());
}

// Two transmitters (node 0 at SA 0x80, node 5 at SA 0x85): a found claim always addresses its own node, also
// when its source address is the one shown already, and the EEPROM page's node id follows.
TEST_F(J1939PageTest, AFoundClaimAddressesItsNodeAndTheEepromPageFollows) {
    Open("sim:sa=0x80,sa=0x85", true);
    FindWhileClaiming(0x18EEFF85);
    EXPECT_EQ(Jobs().Node(), 5);
    EXPECT_EQ(Spin("SpinEditNodeID")->value(), 5);
    EXPECT_EQ(Spin("SpinEditSourceAddress")->value(), 0x85);
    EXPECT_EQ(Label("StatusNode")->text(), QStringLiteral("Node 5"));

    // The EEPROM page addresses node 0; the same claim is found again: node 5 once more, and read.
    Spin("SpinEditNodeID")->setValue(0);
    EXPECT_EQ(Jobs().Node(), 0);
    Bus().ClearSentFrames();
    FindWhileClaiming(0x18EEFF85);
    EXPECT_EQ(Spin("SpinEditSA")->value(), 0x85);
    EXPECT_EQ(Jobs().Node(), 5);
    EXPECT_EQ(Spin("SpinEditNodeID")->value(), 5);
    EXPECT_EQ(Spin("SpinEditSourceAddress")->value(), 0x85);
    for (const tCanFrame& f : Bus().SentFrames()) EXPECT_NE(uint32_t{f.Id}, 0x600u) << "no request to node 0";

    // The source address spin edit moves the node and the node id along.
    Spin("SpinEditSA")->setValue(0x80);
    EXPECT_EQ(Jobs().Node(), 0);
    EXPECT_EQ(Spin("SpinEditNodeID")->value(), 0);
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

TEST_F(J1939PageTest, ReadShowsEveryFieldOfTheTransmitter) {
    Open();
    Read();
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    EXPECT_TRUE(Check("cbArbitraryAddressCapable")->isChecked());
    EXPECT_EQ(Spin("SpinEditFunction")->value(), 0x80);
    EXPECT_EQ(Spin("SpinEditPriority")->value(), 6);
    EXPECT_EQ(Spin("SpinEditDataPage")->value(), 0);
    EXPECT_EQ(Spin("SpinEditSourceAddress")->value(), 0x80);
    EXPECT_EQ(Edit("edPDUFormatSpecific")->text(), QStringLiteral("FEEF"));
    const QStringList rows = {QStringLiteral("74565"),
                              QStringLiteral("291"),
                              QStringLiteral("4711"),
                              QStringLiteral("0 ... 250 bar"),
                              QLocale().toString(QDate(2021, 6, 15), QLocale::ShortFormat),
                              QStringLiteral("1.2")};
    for (int r = 0; r < 6; ++r) EXPECT_EQ(Row(r), rows[r]) << r;
    EXPECT_EQ(Combo("ComboBoxPGN")->currentText(), QStringLiteral("65263 - Engine Fluid Level/Pressure 1"));
    EXPECT_EQ(Combo("ComboBoxSPN")->currentText(), QStringLiteral("100 - Engine Oil Pressure"));
    EXPECT_EQ(Spin("SpinEditTRR")->value(), 500);
    EXPECT_TRUE(Label("lblDefaultTRR")->isHidden());
    EXPECT_FALSE(Find("ScrollBox1")->isHidden());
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
    EXPECT_EQ(Combo("ComboBoxPGN")->currentIndex(), -1);
    EXPECT_EQ(Combo("ComboBoxSPN")->count(), 0);
    EXPECT_EQ(Edit("edPDUFormatSpecific")->text(), QStringLiteral("1234"));
    EXPECT_EQ(Spin("SpinEditTRR")->value(), 2000);
    EXPECT_TRUE(Label("lblDefaultTRR")->isHidden()) << "no pair selected: no default to show";
    EXPECT_TRUE(Row(2).startsWith(u'-'));
    const QString separator = QLocale().decimalPoint();
    EXPECT_EQ(Row(3), QStringLiteral("0 ... 1") + separator + QStringLiteral("60000002384186 unknown unit"));
    EXPECT_EQ(Row(4), QString::fromStdString(InvalidDateText(0, 6, 2021)));
    EXPECT_EQ(Row(5), QStringLiteral("1.2")) << "the read goes on after an invalid date";
    ExpectButtonsUsable(true);
}

// The label beside the rate is shown exactly when the rate differs from the default of the selected pair
// (SPN 100: 500 ms), and then names that default.
TEST_F(J1939PageTest, TheDefaultLabelFollowsTheRateRead) {
    struct Case {
        uint16_t rate;
        int shown; // the rate spin edit shows at least 1
        bool label;
    };
    for (const Case c : {Case{2000, 2000, true}, Case{0, 1, true}, Case{500, 500, false}, Case{1, 1, true}}) {
        SCOPED_TRACE(c.rate);
        Reopen();
        SetDeviceByte(68, static_cast<uint8_t>(c.rate & 0xFF));
        SetDeviceByte(69, static_cast<uint8_t>(c.rate >> 8));
        Read();
        EXPECT_EQ(Spin("SpinEditTRR")->value(), c.shown);
        EXPECT_EQ(!Label("lblDefaultTRR")->isHidden(), c.label);
        if (c.label) {
            EXPECT_EQ(Label("lblDefaultTRR")->text(), QStringLiteral("Default: 500ms"));
        }
        EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    }
}

TEST_F(J1939PageTest, PgnSpnAndRateHandlers) {
    Open();
    Read();
    Pick(Combo("ComboBoxPGN"), QStringLiteral("65198 - "));
    ASSERT_EQ(Combo("ComboBoxSPN")->count(), 6);
    EXPECT_EQ(Combo("ComboBoxSPN")->itemText(0), QStringLiteral("46 - Pneumatic Supply Pressure"));
    EXPECT_EQ(Combo("ComboBoxSPN")->itemText(5), QStringLiteral("1090 - Air Suspension Supply Pressure"));
    EXPECT_EQ(Combo("ComboBoxSPN")->currentIndex(), 0);
    EXPECT_EQ(Spin("SpinEditTRR")->value(), 1000);
    EXPECT_TRUE(Label("lblDefaultTRR")->isHidden());

    Pick(Combo("ComboBoxPGN"), QStringLiteral("65263 - "));
    Pick(Combo("ComboBoxSPN"), QStringLiteral("100 - "));
    struct Typed {
        const char* text;
        bool shown;
    };
    for (const Typed& t : {Typed{"250", true}, Typed{"500", false}, Typed{"abc", true}}) {
        Spin("SpinEditTRR")->setText(QString::fromLatin1(t.text));
        EXPECT_EQ(!Label("lblDefaultTRR")->isHidden(), t.shown) << t.text;
        if (t.shown) {
            EXPECT_EQ(Label("lblDefaultTRR")->text(), QStringLiteral("Default: 500ms"));
        }
    }
    // Selecting from code runs no handler.
    Combo("ComboBoxPGN")->setCurrentIndex(0);
    EXPECT_EQ(Combo("ComboBoxSPN")->currentText(), QStringLiteral("100 - Engine Oil Pressure"));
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
        Pick(Combo("ComboBoxPGN"), QString::fromLatin1(c.pgn));
        Pick(Combo("ComboBoxSPN"), QString::fromLatin1(c.spn));
        Check("cbArbitraryAddressCapable")->setChecked(true);
        Spin("SpinEditIndustryGroup")->setValue(2);
        Spin("SpinEditVehicleSystemInstance")->setValue(5);
        Spin("SpinEditPriority")->setValue(6);
        Spin("SpinEditDataPage")->setValue(1);
        Spin("SpinEditTRR")->setValue(1000);
        Bus().ClearSentFrames();
        Click("btnJ1939Write");
        EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
        EXPECT_TRUE(Button("btnJ1939Write")->isEnabled());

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
        EXPECT_EQ(Combo("ComboBoxPGN")->currentText().left(8), QString::fromLatin1(c.pgn).left(8));
        EXPECT_EQ(Spin("SpinEditIndustryGroup")->value(), 2);
        EXPECT_EQ(Spin("SpinEditVehicleSystemInstance")->value(), 5);
        EXPECT_EQ(Spin("SpinEditPriority")->value(), 6);
        EXPECT_EQ(Spin("SpinEditDataPage")->value(), 1);
        EXPECT_EQ(Spin("SpinEditTRR")->value(), 1000);
        form.reset();
        UnloadCanDriver();
    }
}

TEST_F(J1939PageTest, WriteWithoutAPairSendsNothing) {
    Open();
    SetDeviceByte(10, 0x34); // PGN outside the catalogue: no SPN list
    Read();
    Bus().ClearSentFrames();
    Click("btnJ1939Write");
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Plain);
    EXPECT_EQ(dialogs.Messages[0].Text, QStringLiteral("Error! Please check values!"));
    EXPECT_TRUE(Bus().SentFrames().empty());
    EXPECT_TRUE(Button("btnJ1939Write")->isEnabled());
}

// Text that is no number, or a number outside the field's range, is refused before anything is sent; it is
// never written as the field's minimum (a rate of 1 ms would take half the bus).
TEST_F(J1939PageTest, WriteRefusesFieldsThatAreNoNumberInRange) {
    Open();
    Read();
    struct Case {
        const char* field;
        const char* text;
    };
    for (const Case c : {Case{"SpinEditTRR", "abc"}, Case{"SpinEditTRR", ""}, Case{"SpinEditTRR", "0"},
                         Case{"SpinEditFunction", "x1"}, Case{"SpinEditPriority", "8"},
                         Case{"SpinEditSourceAddress", "254"}, Case{"SpinEditIndustryGroup", "-1"}}) {
        SCOPED_TRACE(std::string(c.field) + " " + c.text);
        dialogs.Clear();
        const QString before = Spin(c.field)->text();
        Spin(c.field)->setText(QString::fromLatin1(c.text));
        Bus().ClearSentFrames();
        Click("btnJ1939Write");
        EXPECT_EQ(Texts(), QStringList{QStringLiteral("Error! Please check values!")});
        EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Plain);
        EXPECT_TRUE(Bus().SentFrames().empty());
        Spin(c.field)->setText(before);
    }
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
        EXPECT_EQ(!Find("ScrollBox1")->isHidden(), c.shown);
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
    EXPECT_EQ(Spin("SpinEditFunction")->value(), 0);
    EXPECT_EQ(Row(5), QStringLiteral("1.2"));
    ExpectButtonsUsable(false); // zeros must not be written back over the configuration
}

// A transmitter that falls silent or leaves the bus during the read: one box at the first time-out, not one
// more for the revision and the rate.
TEST_F(J1939PageTest, ATransmitterGoneMidReadGivesOneBox) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "silent");
        Reopen();
        // The unlock takes five requests; the block read stops at its sixth byte.
        SetFaults([drop](SimFaults& f) { (drop ? f.DropAfter : f.SilentAfter) = 10; });
        Read();
        EXPECT_EQ(Texts(), QStringList{QStringLiteral("Can not connect to node ID 0 !")});
        ExpectButtonsUsable(false);
    }
}

TEST_F(J1939PageTest, ALockedTransmitterWithAnotherCodeIsNotFound) {
    Open("sim:code=DEADBEEF");
    Read();
    EXPECT_EQ(Texts(), QStringList{QStringLiteral("No pressure transmitter found!")});
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_TRUE(Find("ScrollBox1")->isHidden());
}

TEST_F(J1939PageTest, FailedWritesAreReportedInOneBox) {
    Open();
    Read();
    SetFaults([](SimFaults& f) { f.RefuseSendStatus = CAN_ERR_BUSOFF; });
    Click("btnJ1939Write");
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_TRUE(dialogs.Messages[0].Text.contains(QString::fromStdString(CanErrorText(CAN_ERR_BUSOFF))))
        << dialogs.Messages[0].Text.toStdString();
    EXPECT_TRUE(Button("btnJ1939Write")->isEnabled());
}

// A transmitter that falls silent during the write: one box that says which subindices were written, which
// one is not confirmed and which were not attempted.
TEST_F(J1939PageTest, AWriteCutShortByTheTransmitterSaysWhatLanded) {
    Open();
    Read();
    const uint64_t sofar = Bus().Scheduler().SdoRequests();
    // The probe of the service access, then subindices 5..11; subindex 12 gets no answer.
    SetFaults([&](SimFaults& f) { f.SilentAfter = static_cast<uint32_t>(sofar + 8); });
    Click("btnJ1939Write");
    ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    const QStringList lines = dialogs.Messages[0].Text.split(u'\n');
    ASSERT_GE(lines.size(), 4);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Written: 5 "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Not confirmed ("))) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("): 12 "))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Not attempted: 15 "))) << lines[2].toStdString();
    EXPECT_TRUE(dialogs.Messages[0].Text.contains(QStringLiteral("Can not connect to node ID 0 !")));
    EXPECT_TRUE(Button("btnJ1939Write")->isEnabled());
}
