// The J1939 page against the simulated transmitter: discovery, read, PGN/SPN selection, write and its
// read-back, faults, and the live panel.
#include <QCheckBox>
#include <QDate>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cstring>

#include <QChartView>
#include <QLineSeries>

#include "device/transmitter.h"
#include "test_ui_fixture.h"
#include "tests/sim_fixture.h"
#include "ui/livepanel.h"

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

// A rate the device did not give is left empty, not shown as the catalogue default: a write then asks for
// a value instead of sending one that was never read.
TEST_F(J1939PageTest, ARateNotReadIsLeftEmpty) {
    Open();
    SetFaults([](SimFaults& f) { f.AbortOn[{0x20FF, 69}] = 0x06010000; });
    Read();
    ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
    EXPECT_EQ(Spin("SpinEditTRR")->text(), QString());
    EXPECT_TRUE(Label("lblDefaultTRR")->isHidden());
    dialogs.Clear();
    Bus().ClearSentFrames();
    Click("btnJ1939Write");
    EXPECT_EQ(Texts(), QStringList{QStringLiteral("Error! Please check values!")});
    EXPECT_TRUE(Bus().SentFrames().empty());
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
        Close();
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

// Only a value error is reported as a bad value; anything else that stops a write reaches the application's
// error display with its own text (here the bus raises while it delivers the first reply).
TEST_F(J1939PageTest, AWriteFailureThatIsNoValueErrorShowsItsOwnText) {
    // Unpaced: the reply, and with it the listener that raises, comes on the job's thread while it writes.
    Open("sim:paced=0");
    Read();
    dialogs.Clear();
    std::atomic<bool> raised{false};
    const auto raising =
        connection->Current()->Listen(CanFilter::StandardData(0x580), [&](const TimedFrame&) {
            if (!raised.exchange(true)) throw std::runtime_error("The driver library failed");
        });
    Click("btnJ1939Write");
    EXPECT_TRUE(raised.load());
    ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(dialogs.Messages[0].Text, QStringLiteral("The driver library failed."));
    ExpectButtonsUsable(true);
}

TEST_F(J1939PageTest, TransferFaultsGiveTheirMessagesAndLeaveTheButtonsUsable) {
    struct Case {
        const char* name;
        std::function<void(SimFaults&)> fault;
        QStringList messages;
        bool shown;
        bool writable; // only a complete block may be written back
    };
    // The fixed text of a refused service access, and below it why.
    const QString notFound = QStringLiteral("No pressure transmitter found!\n");
    const Case cases[] = {
        {"silent",
         [](SimFaults& f) { f.Silent = true; },
         {notFound + QStringLiteral("Can not connect to node ID 0 !")},
         false,
         false},
        {"refused",
         [](SimFaults& f) { f.RefuseSendStatus = CAN_ERR_BUSOFF; },
         {notFound + QString::fromStdString(CanErrorText(CAN_ERR_BUSOFF))},
         false,
         false},
        {"abort on byte 20",
         [](SimFaults& f) {
             f.AbortOn[{0x20FF, 20}] = 0x06020000;
         },
         {QStringLiteral("SDO-Abort: %1 (0x06020000)").arg(QString::fromStdString(SdoAbortText(0x06020000)))},
         true,
         false},
        {"abort on the revision",
         [](SimFaults& f) {
             f.AbortOn[{0x1018, 3}] = 0x06090011;
         },
         {QStringLiteral("SDO-Abort: %1 (0x06090011)").arg(QString::fromStdString(SdoAbortText(0x06090011)))},
         true,
         true},
        // Each failed transfer's box with its own code.
        {"abort on byte 20 and on the rate",
         [](SimFaults& f) {
             f.AbortOn[{0x20FF, 20}] = 0x06020000;
             f.AbortOn[{0x20FF, 69}] = 0x06010000;
         },
         {QStringLiteral("SDO-Abort: %1 (0x06020000)").arg(QString::fromStdString(SdoAbortText(0x06020000))),
          QStringLiteral("SDO-Abort: %1 (0x06010000)").arg(QString::fromStdString(SdoAbortText(0x06010000)))},
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        SetFaults(c.fault);
        Read();
        EXPECT_EQ(Texts(), c.messages);
        EXPECT_EQ(!Find("ScrollBox1")->isHidden(), c.shown);
        ExpectButtonsUsable(c.writable);
        Close();
        dialogs.Clear();
    }
}

// A block read that stops shows what it read and leaves the rest empty: an identity row shows when all of
// its bytes were read, the NAME and identifier fields only after a complete block (they are what a write
// would send).
TEST_F(J1939PageTest, AFailedBlockReadShowsTheBytesReadSoFar) {
    Open();
    Read();
    QStringList whole;
    for (int r = 0; r < 6; ++r) whole << Row(r);
    ASSERT_EQ(whole[2], QStringLiteral("4711"));
    struct Case {
        uint8_t abortAt;
        int rowsShown; // rows 0.. before the revision
    };
    for (const Case c : {Case{0, 0}, Case{4, 1}, Case{22, 3}, Case{34, 4}}) {
        SCOPED_TRACE(c.abortAt);
        Reopen();
        SetFaults([&](SimFaults& f) { f.AbortOn[{0x20FF, c.abortAt}] = 0x06020000; });
        Read();
        ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
        for (int r = 0; r < 5; ++r) EXPECT_EQ(Row(r), r < c.rowsShown ? whole[r] : QString()) << r;
        EXPECT_EQ(Row(5), QStringLiteral("1.2"));
        for (const char* field : {"SpinEditFunction", "SpinEditPriority", "SpinEditSourceAddress"})
            EXPECT_EQ(Spin(field)->text(), QString()) << field;
        EXPECT_EQ(Edit("edPDUFormatSpecific")->text(), QString());
        EXPECT_EQ(Check("cbArbitraryAddressCapable")->checkState(), Qt::PartiallyChecked);
        ExpectButtonsUsable(false); // what was not read must not be written over the configuration
    }
    // A complete read shows every field again.
    SetFaults([](SimFaults& f) { f = SimFaults{}; });
    Read();
    EXPECT_NE(Spin("SpinEditSourceAddress")->text(), QString());
    EXPECT_NE(Check("cbArbitraryAddressCapable")->checkState(), Qt::PartiallyChecked);
    for (int r = 0; r < 6; ++r) EXPECT_EQ(Row(r), whole[r]) << r;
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
    EXPECT_EQ(Texts(),
              QStringList{QStringLiteral("No pressure transmitter found!\nService access to node ID 0 "
                                         "refused: SDO-Abort: %1 (0x08000022)")
                              .arg(QString::fromStdString(SdoAbortText(0x08000022)))});
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_TRUE(Find("ScrollBox1")->isHidden());
}

// A write that fails says why in one box: a refused service access on its last line, an abort with its code.
TEST_F(J1939PageTest, FailedWritesAreReportedInOneBox) {
    const QString refused = QString::fromStdString(SdoAbortText(0x08000022));
    const QString missing = QString::fromStdString(SdoAbortText(0x06020000));
    struct Case {
        const char* name;
        std::function<void(SimFaults&)> fault;
        QStringList lines; // lines of the box
        bool last;         // the last of them is the box's last line
    };
    const Case cases[] = {
        {"bus off",
         [](SimFaults& f) { f.RefuseSendStatus = CAN_ERR_BUSOFF; },
         {QString::fromStdString(CanErrorText(CAN_ERR_BUSOFF))},
         true},
        {"access refused",
         [](SimFaults& f) {
             f.AbortOn[{0x2081, 0}] = 0x08000022;
             f.AbortOn[{0x2000, kDefaultServiceAccessCode[3]}] = 0x08000022;
         },
         {QStringLiteral("Stopped: service access was not granted (SDO-Abort: %1 (0x08000022))").arg(refused),
          QStringLiteral("Service access to node ID 0 refused: SDO-Abort: %1 (0x08000022)").arg(refused)},
         true},
        {"range refused",
         [](SimFaults& f) {
             f.AbortOn[{0x20FF, 28}] = 0x06020000;
         },
         {QStringLiteral(
              "Stopped: the pressure range could not be read (SDO-Abort: %1 (0x06020000)); full-scale "
              "value, rate, data length and start byte were not written")
              .arg(missing)},
         true},
        {"value refused",
         [](SimFaults& f) {
             f.AbortOn[{0x20FF, 9}] = 0x06020000;
         },
         {QStringLiteral("First problem at subindex 9: SDO-Abort: %1 (0x06020000)").arg(missing)},
         false},
    };
    Open();
    Read();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetFaults([](SimFaults& f) { f = SimFaults{}; });
        SetFaults(c.fault);
        dialogs.Clear();
        Click("btnJ1939Write");
        ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
        EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
        const QStringList lines = dialogs.Messages[0].Text.split(u'\n');
        for (const QString& line : c.lines)
            EXPECT_TRUE(lines.contains(line)) << dialogs.Messages[0].Text.toStdString();
        if (c.last) {
            EXPECT_EQ(lines.back(), c.lines.back());
        }
        EXPECT_TRUE(Button("btnJ1939Write")->isEnabled());
    }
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

// The bus goes away right after the device took a request, in the values before the range, in the range
// read and in the scaling: the box says "not confirmed" for exactly the value that was delivered last (none
// after a range read), names the lost bus as the cause, and the device holds what the box says.
TEST_F(J1939PageTest, ABusLostAfterARequestLeavesThatValueNotConfirmed) {
    struct Case {
        const char* name;
        uint32_t lostAt; // SDO requests of the write: the probe, 10 values, 5 range reads, 8 values
        bool aValue;     // the request was a value's download
    };
    const Case cases[] = {
        {"the third value", 1 + 3, true},
        {"the range read", 1 + 10 + 2, false},
        {"the sixth scaling value", 1 + 10 + 5 + 6, true},
    };
    const QString notConfirmed =
        QStringLiteral("Not confirmed (no answer; the value may have landed or not): ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reopen();
        Read();
        const std::array<uint8_t, 256> before = DeviceBytes();
        const uint64_t sofar = Bus().Scheduler().SdoRequests();
        SetFaults([&](SimFaults& f) { f.LoseBusAfter = static_cast<uint32_t>(sofar + c.lostAt); });
        Bus().ClearSentFrames();
        Click("btnJ1939Write");
        ASSERT_TRUE(connection->Current()->Lost());

        ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
        EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
        const QString text = dialogs.Messages[0].Text;
        const QStringList lines = text.split(u'\n');
        EXPECT_TRUE(text.contains(QString::fromStdString(DriverStatusText(CAN_ERR_ILLHW))))
            << text.toStdString();
        // Every download that went out was applied; the last one got no answer.
        const std::map<int, uint32_t> sent = Downloads();
        ASSERT_FALSE(sent.empty());
        std::vector<uint8_t> confirmed; // in the order they went out
        for (const tCanFrame& f : Bus().SentFrames())
            if (sent.count(f.Data[3]) != 0 && (f.Data[0] & 0xE0) == 0x20) confirmed.push_back(f.Data[3]);
        const tCanFrame lastRequest = Bus().SentFrames().back();
        EXPECT_EQ((lastRequest.Data[0] & 0xE0) == 0x20, c.aValue) << "the last request was a download";
        if (c.aValue) {
            const uint8_t last = lastRequest.Data[3];
            confirmed.pop_back();
            EXPECT_TRUE(lines.contains(notConfirmed + QString::fromStdString(NamedSubindices({last}))))
                << text.toStdString();
        } else {
            EXPECT_TRUE(lines.filter(QStringLiteral("Not confirmed")).isEmpty()) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("the pressure range could not be read")))
                << text.toStdString();
        }
        EXPECT_TRUE(
            lines.contains(QStringLiteral("Written: ") + QString::fromStdString(NamedSubindices(confirmed))))
            << text.toStdString();
        const std::array<uint8_t, 256> after = DeviceBytes();
        for (int i = 0; i < 256; ++i) {
            const auto delivered = sent.find(i);
            EXPECT_EQ(after[static_cast<std::size_t>(i)],
                      delivered != sent.end() ? delivered->second : before[static_cast<std::size_t>(i)])
                << "subindex " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The live panel and the verified write

class LivePanelTest : public J1939PageTest {
protected:
    LivePanel& Live() const { return *Find<LivePanel>("GroupBoxLive"); }
    // The transmitter sends every ms milliseconds (bytes 68 and 69).
    void SetDeviceRate(uint16_t ms) {
        SetDeviceByte(68, static_cast<uint8_t>(ms));
        SetDeviceByte(69, static_cast<uint8_t>(ms >> 8));
    }
    // The panel's status as the timer would take it; cursor and points of a test's own.
    LiveStatus Status() {
        uint64_t cursor = 0;
        std::vector<LiveSample> points;
        return Live().Measurements().Poll(cursor, points);
    }
    // Waits until the live panel has seen what is asked; false after kJobHangMs (a hang).
    bool WaitLive(const std::function<bool(const LiveStatus&)>& seen) {
        return QTest::qWaitFor([&] { return seen(Status()); }, kJobHangMs);
    }
    bool RateNear(const LiveStatus& s, double ms) {
        return s.RecentRateMs && !RateIsOff(*s.RecentRateMs, ms) &&
               s.Count > LiveMeasurements::kRecentIntervals;
    }
    QString LiveText(const char* label) {
        Live().Refresh();
        return Label(label)->text();
    }
    bool Alert() {
        Live().Refresh();
        return Label("lblLiveRate")->property("alert").toBool();
    }
};

// After a read the panel decodes the configured message with the catalogue row of its pair; 2,000 frames a
// second of other traffic never reach it, and the measured rate sits next to the configured one. (Unpaced:
// 2,000 extended frames a second are more than a 250 kbit/s bus carries.)
TEST_F(LivePanelTest, AReadShowsTheMeasurementItsRawValueAndItsRate) {
    Open("sim:paced=0,background=2000");
    SetDeviceRate(100);
    EXPECT_FALSE(Live().Watching());
    Read();
    ASSERT_TRUE(Live().Watching());
    EXPECT_FALSE(Live().isHidden());
    ASSERT_TRUE(WaitLive([this](const LiveStatus& s) { return RateNear(s, 100); }));
    const LiveStatus s = Status();
    EXPECT_EQ(s.Watch.Pgn, 65263u);
    EXPECT_EQ(s.Watch.SourceAddress, 0x80);
    EXPECT_EQ(s.Watch.TrrMs, 100);
    EXPECT_EQ(Live().Measurements().FramesTaken(), static_cast<uint64_t>(s.Count))
        << "only the transmitter's own messages pass the bus filter";
    EXPECT_EQ(LiveText("lblLiveMessage"), QStringLiteral("PGN 65263, SPN 100 from source address 128"));
    EXPECT_EQ(LiveText("lblLivePressure"), QLocale().toString(5.0, 'f', 2) + QStringLiteral(" bar"));
    EXPECT_EQ(LiveText("lblLiveRaw"), QStringLiteral("Raw value 125"));
    EXPECT_TRUE(LiveText("lblLiveRate").endsWith(QStringLiteral(" ms (TRR 100 ms)")))
        << LiveText("lblLiveRate").toStdString();
    EXPECT_FALSE(Alert());
    EXPECT_TRUE(LiveText("lblLiveState").startsWith(QStringLiteral("Receiving: ")))
        << LiveText("lblLiveState").toStdString();
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

// A transmitter that falls silent is marked after three periods; one that sends at another rate than
// configured is marked too. Another node addressed, or the page cleared, stops the panel.
TEST_F(LivePanelTest, SilenceAndAnotherRateAreMarkedAndTheWatchStopsWithTheNode) {
    Open();
    SetDeviceRate(100);
    Read();
    ASSERT_TRUE(WaitLive([this](const LiveStatus& s) { return RateNear(s, 100); }));
    EXPECT_FALSE(Alert());

    SetDeviceRate(0); // no more messages
    ASSERT_TRUE(WaitLive([](const LiveStatus& s) { return s.Stalled; }));
    EXPECT_TRUE(Alert());
    EXPECT_EQ(LiveText("lblLiveState"), QStringLiteral("No message for 3 x 100 ms"));

    SetDeviceRate(200); // twice the configured period
    ASSERT_TRUE(WaitLive([this](const LiveStatus& s) { return RateNear(s, 200); }));
    EXPECT_TRUE(Alert());
    EXPECT_TRUE(LiveText("lblLiveRate").endsWith(QStringLiteral(" ms (TRR 100 ms)")))
        << LiveText("lblLiveRate").toStdString();

    Jobs().SetNode(5);
    EXPECT_FALSE(Live().Watching());
    EXPECT_EQ(LiveText("lblLiveState"), QStringLiteral("Stopped"));
    EXPECT_FALSE(Alert()) << "a stopped panel marks nothing";
    Jobs().SetNode(0);
    Read();
    EXPECT_TRUE(Live().Watching());
    Button("btnJ1939Read")->click(); // the page clears while the read runs
    EXPECT_FALSE(Live().Watching());
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(Live().Watching());
}

// Pause keeps new values out of the recording, Clear forgets it, Export writes it as CSV under a name with
// the node and the date.
TEST_F(LivePanelTest, PauseClearAndExport) {
    Open();
    SetDeviceRate(50);
    Read();
    ASSERT_TRUE(WaitLive([](const LiveStatus& s) { return s.Recorded >= 3; }));
    Button("btnLivePause")->click();
    const std::size_t kept = Status().Recorded;
    const int count = Status().Count;
    ASSERT_TRUE(WaitLive([count](const LiveStatus& s) { return s.Count >= count + 3; }));
    EXPECT_EQ(Status().Recorded, kept);
    EXPECT_EQ(LiveText("lblLiveState"), QStringLiteral("Paused: %1 values recorded").arg(kept));
    Button("btnLivePause")->click();
    ASSERT_TRUE(WaitLive([kept](const LiveStatus& s) { return s.Recorded > kept; }));

    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("live.csv"));
    dialogs.SaveAnswers = {csv};
    Button("btnLivePause")->click(); // nothing changes while the file is written and read back
    Button("btnLiveExport")->click();
    ASSERT_EQ(dialogs.SavePresets.size(), 1u);
    EXPECT_EQ(dialogs.SavePresets[0],
              QStringLiteral("node 0 %1 measurement.csv").arg(QDate::currentDate().toString(Qt::ISODate)));
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(static_cast<std::size_t>(lines.size()), Status().Recorded + 1);
    EXPECT_EQ(lines[0], QStringLiteral("time_ms,raw,pressure_bar,interval_ms"));
    EXPECT_TRUE(lines[1].contains(QStringLiteral(",125,5,"))) << lines[1].toStdString();

    Button("btnLiveClear")->click();
    EXPECT_EQ(Status().Recorded, 0u);
    EXPECT_TRUE(Live().Measurements().Recorded().empty());
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

// "J1939 Write" reads back every subindex it wrote and says "Written and verified"; the live panel then
// watches the new message and its rate settles at the new period.
TEST_F(LivePanelTest, AVerifiedWriteIsConfirmedAndTheNewMessageArrives) {
    Open("sim:paced=0,background=2000"); // as above

    Read();
    Pick(Combo("ComboBoxPGN"), QStringLiteral("65283 - "));
    Pick(Combo("ComboBoxSPN"), QStringLiteral("4 - "));
    Spin("SpinEditTRR")->setValue(200);
    Bus().ClearSentFrames();
    Click("btnJ1939Write");
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    EXPECT_EQ(Label("StatusJob")->text(), QStringLiteral("Written and verified"));

    // After the last download, every download of 0x20FF is read back, in the same order.
    std::vector<int> downloads;
    std::vector<int> readBack;
    for (const tCanFrame& f : Bus().SentFrames()) {
        if (f.Id != 0x600 || f.Data[1] != 0xFF || f.Data[2] != 0x20) continue;
        if ((f.Data[0] & 0xE0) == 0x20) {
            downloads.push_back(f.Data[3]);
            readBack.clear(); // the reads of the range end (27..31) come between two downloads
        } else if (f.Data[0] == 0x40) {
            readBack.push_back(f.Data[3]);
        }
    }
    EXPECT_EQ(downloads.size(), 18u);
    EXPECT_EQ(readBack, downloads);

    ASSERT_TRUE(Live().Watching());
    EXPECT_EQ(LiveText("lblLiveMessage"), QStringLiteral("PGN 65283, SPN 4 from source address 128"));
    ASSERT_TRUE(WaitLive([this](const LiveStatus& s) { return RateNear(s, 200); }));
    EXPECT_EQ(Status().Watch.Pgn, 65283u);
    EXPECT_EQ(Status().Watch.TrrMs, 200);
    EXPECT_FALSE(Alert());
}

// A value the device did not keep, and a read-back the device refuses: one box, and no "Written and
// verified".
TEST_F(LivePanelTest, AWriteThatDoesNotReadBackIsReportedInOneBox) {
    struct Case {
        const char* name;
        std::function<void(SimFaults&, uint64_t)> fault; // given the SDO requests so far
        QStringList lines;
    };
    const Case cases[] = {
        {"rate low byte kept",
         [](SimFaults& f, uint64_t) { f.KeepOn = {68}; },
         {QStringLiteral("Written and confirmed, but 1 of 18 subindices read back differently:"),
          QStringLiteral("68 (TRR, low byte): written C8, read F4")}},
        {"read-back refused",
         // The probe, 10 downloads, 5 reads of the range, 8 downloads: then every request is refused.
         [](SimFaults& f, uint64_t sofar) {
             f.AbortAfter = std::make_pair(static_cast<uint32_t>(sofar + 24), 0x06060000u);
         },
         {QStringLiteral("Written and confirmed, but the read-back of subindex 5 (NAME byte 4) failed: "
                         "SDO-Abort: ACCESS_FAILED_DUE_TO_HW_ERROR (0x06060000)")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reopen();
        Read();
        Spin("SpinEditTRR")->setValue(200);
        SetFaults([&](SimFaults& f) { c.fault(f, Bus().Scheduler().SdoRequests()); });
        Click("btnJ1939Write");
        ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
        EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
        EXPECT_EQ(dialogs.Messages[0].Text.split(u'\n'), c.lines);
        EXPECT_NE(Label("StatusJob")->text(), QStringLiteral("Written and verified"));
        EXPECT_TRUE(Button("btnJ1939Write")->isEnabled());
    }
}

// The plot on a virtual clock: what the panel hands to the chart, line by line.
class LivePlotTest : public ::testing::Test, public SimOnBus {
protected:
    LivePlotTest() { Start("sa=0x80"); } // a measurement every 500 ms

    void SetUp() override {
        TransmitterConfig config;
        config.Priority = 6;
        config.Pgn = 0xFEEF;
        config.SourceAddress = 0x80;
        config.Spn = 100;
        panel.Watch(*bus, config, 500, 0, true);
    }
    // The points of every line the chart draws, in order.
    std::vector<QList<QPointF>> Lines() {
        panel.Refresh();
        std::vector<QList<QPointF>> lines;
        for (QAbstractSeries* series :
             panel.findChild<QChartView*>(QStringLiteral("ChartLive"))->chart()->series())
            if (auto* line = qobject_cast<QLineSeries*>(series); line && line->count() > 0)
                lines.push_back(line->points());
        return lines;
    }
    // Within a line, points follow one another at the transmitter's 500 ms.
    static void ExpectJoinedAtThePeriod(const std::vector<QList<QPointF>>& lines) {
        for (const QList<QPointF>& line : lines)
            for (qsizetype i = 1; i < line.size(); ++i) EXPECT_NEAR(line[i].x() - line[i - 1].x(), 0.5, 1e-6);
    }
    void Pause(bool on) { panel.findChild<QPushButton*>(QStringLiteral("btnLivePause"))->setChecked(on); }

    LivePanel panel{clock};
};

// Where nothing came for three periods the line breaks, and so it does where recording was paused, however
// short the pause: a stall or a pause is not drawn as if values had come.
TEST_F(LivePlotTest, TheLineBreaksWhereNothingCameAndWhereRecordingWasPaused) {
    using namespace std::chrono_literals;
    clock.Advance(3100ms);
    std::vector<QList<QPointF>> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 6);

    // The transmitter leaves the bus for 4 s.
    sim->Close();
    clock.Advance(4000ms);
    SimOnBus::Open();
    clock.Advance(1600ms);
    lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 6) << "the first line ends with the last value before the stall";
    EXPECT_GT(lines[1].front().x() - lines[0].back().x(), 4.0);
    ExpectJoinedAtThePeriod(lines);

    // A pause that misses a value or two: the values after it are no longer than three periods away, yet
    // they begin a new line.
    const QPointF beforePause = lines[1].back();
    Pause(true);
    clock.Advance(700ms);
    Pause(false);
    clock.Advance(1600ms);
    lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].back(), beforePause);
    EXPECT_LE(lines[2].front().x() - beforePause.x(), 1.5);
    ExpectJoinedAtThePeriod(lines);

    // Clear forgets it all; what comes then is one line again.
    panel.findChild<QPushButton*>(QStringLiteral("btnLiveClear"))->click();
    clock.Advance(2100ms);
    lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_GE(lines[0].size(), 4);
    ExpectJoinedAtThePeriod(lines);
}
