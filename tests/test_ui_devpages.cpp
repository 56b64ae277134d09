// The development and EEPROM pages against the simulated transmitter: address-claim frames, service mode,
// node reset, object read, decoders, the transmitters on the bus, EEPROM read/write/checksum, the editor's
// marks, ASCII column and write preview, and image files.
#include <QCheckBox>
#include <QDate>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <vector>

#include "canopen/sdo.h"
#include "device/devtools.h"
#include "device/eeprom.h"
#include "device/transmitter.h"
#include "test_ui_fixture.h"
#include "ui/transmitterspanel.h"

namespace {

std::vector<uint8_t> DataOf(const tCanFrame& f) {
    return {f.Data, f.Data + f.Len};
}

QString HexByte(uint8_t b) {
    return QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
}

} // namespace

class DevPagesTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        Open("sim", true);
        Bus().ClearSentFrames();
    }
    QStringList MemoLines() const { return Memo()->toPlainText().split(u'\n'); }
    // The grid filled with the transmitter's bytes.
    void ReadEeprom() {
        Click("btnEERead");
        ASSERT_EQ(Button("btnEERead")->text(), QStringLiteral("&Read"));
        ASSERT_TRUE(Button("btnEERead")->isEnabled());
    }
    std::vector<uint8_t> SubindicesWritten() {
        std::vector<uint8_t> subs;
        for (const tCanFrame& f : Bus().SentFrames())
            if (f.Id == 0x600u + Jobs().Node() && (f.Data[0] & 0xE0) == 0x20) subs.push_back(f.Data[3]);
        return subs;
    }
};

TEST_F(DevPagesTest, AddressClaimFramesGoOutByteForByte) {
    struct Case {
        const char* id;
        const char* sa;
        const char* name;
        uint32_t frameId;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"18EEFF", "80", "123456789ABCDEF0", 0x18EEFF80, {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}},
        {"18EEFF", "5", "123456789ABCDEF0", 0x018EEFF5, {0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}},
        {"18eeff", "80", "123456789abcdef", 0x18EEFF80, {0x0F, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}},
    };
    for (const Case& c : cases) {
        Bus().ClearSentFrames();
        Edit("edOtherId")->setText(QString::fromLatin1(c.id));
        Edit("edOtherSourceAddress")->setText(QString::fromLatin1(c.sa));
        Edit("edOtherName")->setText(QString::fromLatin1(c.name));
        Click("btnSendOtherAddressClaim");
        const std::vector<tCanFrame> sent = Bus().SentFrames();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].Id, c.frameId);
        EXPECT_EQ(sent[0].MsgType, MSGTYPE_EXTENDED);
        EXPECT_EQ(DataOf(sent[0]), c.data);
    }
    Bus().ClearSentFrames();
    Click("btnRequestForAddressClaimed");
    const std::vector<tCanFrame> sent = Bus().SentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Id, 0x18EAFFFEu);
    EXPECT_EQ(sent[0].MsgType, MSGTYPE_EXTENDED);
    EXPECT_EQ(DataOf(sent[0]), (std::vector<uint8_t>{0x00, 0xEE, 0x00}));
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

TEST_F(DevPagesTest, BadClaimInputSendsNothingAndRefusedFramesGoToTheMemo) {
    struct Case {
        const char* id;
        const char* sa;
        const char* name;
    };
    const Case bad[] = {{"18EEFF", "80", "123456789ABCDE"},
                        {"FFFFFF", "FF", "123456789ABCDEF0"},
                        {"3FFFFF", "FF", "123456789ABCDEF0"},
                        {"18EEFG", "80", "123456789ABCDEF0"}};
    for (const Case& c : bad) {
        Edit("edOtherId")->setText(QString::fromLatin1(c.id));
        Edit("edOtherSourceAddress")->setText(QString::fromLatin1(c.sa));
        Edit("edOtherName")->setText(QString::fromLatin1(c.name));
        Click("btnSendOtherAddressClaim");
    }
    EXPECT_EQ(dialogs.Messages.size(), std::size(bad));
    EXPECT_TRUE(Bus().SentFrames().empty());
    EXPECT_EQ(Memo()->toPlainText(), QStringLiteral("Memo1"));

    SetFaults([](SimFaults& f) { f.RefuseSendStatus = CAN_ERR_QXMTFULL; });
    Click("btnRequestForAddressClaimed");
    EXPECT_EQ(MemoLines(),
              (QStringList{QStringLiteral("Memo1"), QString::fromStdString(CanErrorText(CAN_ERR_QXMTFULL))}));
    EXPECT_TRUE(Button("btnRequestForAddressClaimed")->isEnabled());
}

TEST_F(DevPagesTest, ServiceSwitchForOneNodeAndARange) {
    Spin("SpinEditNodeID")->setValue(0);
    Memo()->clear();
    Click("btnSwitchToService");
    EXPECT_EQ(Memo()->toPlainText(), QString::fromUtf8("Service-Mode für Node-ID 0 aktiviert!"));

    Check("CheckBoxSwitchMulti")->setChecked(true);
    EXPECT_TRUE(Spin("SpinEditSwitchServiceVon")->isEnabled());
    Spin("SpinEditSwitchServiceVon")->setValue(9);
    Spin("SpinEditSwitchServiceBis")->setValue(2);
    Bus().ClearSentFrames();
    Click("btnSwitchToService");
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Text, QString::fromStdString(VonBisOrderText(9, 2)));
    EXPECT_TRUE(Bus().SentFrames().empty());

    Memo()->clear();
    Spin("SpinEditNodeID")->setValue(5);
    Spin("SpinEditSwitchServiceVon")->setValue(0);
    Spin("SpinEditSwitchServiceBis")->setValue(1);
    Click("btnSwitchToService");
    // A node that did not switch: its line, and below it why.
    EXPECT_EQ(MemoLines(),
              (QStringList{QString::fromUtf8("Service-Mode für Node-ID 0 aktiviert!"),
                           QString::fromUtf8("Fehler beim Aktivieren des Service-Modes für Node-ID 1"),
                           QStringLiteral("Can not connect to node ID 1 !")}));
    EXPECT_EQ(Jobs().Node(), 5) << "the current node is restored";
    EXPECT_TRUE(Button("btnSwitchToService")->isEnabled());
}

TEST_F(DevPagesTest, NodeIdHandlerAndResetNode) {
    Spin("SpinEditNodeID")->setValue(200);
    EXPECT_EQ(Jobs().Node(), 72);
    // The node id follows a node set elsewhere, and "von"/"bis" set the node from the node id.
    Jobs().SetNode(9);
    EXPECT_EQ(Spin("SpinEditNodeID")->value(), 9);
    Spin("SpinEditNodeID")->setValue(133);
    EXPECT_EQ(Jobs().Node(), 5);
    Spin("SpinEditSwitchServiceVon")->setValue(10);
    EXPECT_EQ(Jobs().Node(), 5) << "von/bis set the node from the EEPROM page's node id";
    EXPECT_EQ(Spin("SpinEditNodeID")->value(), 133);
    Bus().ClearSentFrames();
    Click("btnResetNode");
    const std::vector<tCanFrame> sent = Bus().SentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Id, 0u);
    EXPECT_EQ(DataOf(sent[0]), (std::vector<uint8_t>{0x81, 0x05}));
}

TEST_F(DevPagesTest, ObjectReadPrintsFiveLinesOrShowsTheError) {
    Edit("edODIndex")->setText(QStringLiteral("20ff"));
    Edit("edODSubindex")->setText(QStringLiteral("9"));
    Click("btnODRead");
    // The configuration bytes need service access; 0x1018/3 does not.
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Information);
    EXPECT_TRUE(dialogs.Messages[0].Text.startsWith(QStringLiteral("SDO Abort: ")));
    EXPECT_EQ(Memo()->toPlainText(), QStringLiteral("Memo1"));

    dialogs.Clear();
    Edit("edODIndex")->setText(QStringLiteral("1018"));
    Edit("edODSubindex")->setText(QStringLiteral("3"));
    Click("btnODRead");
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    const QStringList lines = MemoLines();
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringLiteral("HEX:    00010002"));
    EXPECT_EQ(lines[1], QStringLiteral("UINT32: 65538"));
    EXPECT_EQ(lines[2], QStringLiteral("INT32 : 65538"));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("VisibleString: ")));

    struct Case {
        const char* index;
        const char* subindex;
        MessageKind kind;
        QString text;
    };
    const Case cases[] = {
        {"1234", "0", MessageKind::Information,
         QStringLiteral("SDO Abort: %1 (0x06020000)").arg(QString::fromStdString(SdoAbortText(0x06020000)))},
        {"2080", "100", MessageKind::Error, QString()},
        {"10000", "0", MessageKind::Error, QString()},
        {"2080", "xyz", MessageKind::Error, QString()},
    };
    for (const Case& c : cases) {
        dialogs.Clear();
        Bus().ClearSentFrames();
        Edit("edODIndex")->setText(QString::fromLatin1(c.index));
        Edit("edODSubindex")->setText(QString::fromLatin1(c.subindex));
        Click("btnODRead");
        ASSERT_EQ(dialogs.Messages.size(), 1u) << c.index << "/" << c.subindex;
        EXPECT_EQ(dialogs.Messages[0].Kind, c.kind);
        if (!c.text.isEmpty()) {
            EXPECT_EQ(dialogs.Messages[0].Text, c.text);
        } else {
            EXPECT_TRUE(Bus().SentFrames().empty()) << "bad input sends nothing";
        }
        EXPECT_TRUE(Button("btnODRead")->isEnabled());
    }

    dialogs.Clear();
    Spin("SpinEditNodeID")->setValue(5);
    Edit("edODIndex")->setText(QStringLiteral("2080"));
    Edit("edODSubindex")->setText(QStringLiteral("0"));
    Click("btnODRead");
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(dialogs.Messages[0].Text, QStringLiteral("Can't connect to node with ID 5 !"));
}

TEST_F(DevPagesTest, DecodersFillTheMemoAndKeepItOnBadInput) {
    Click("btnDecodeID");
    QStringList lines = MemoLines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QString::fromUtf8("Priority\u2026\u2026\u2026\u2026\u2026:6"));
    EXPECT_EQ(lines[2], QString::fromUtf8("PDU_F_S\u2026\u2026\u2026\u2026\u2026\u2026:EEFF"));
    EXPECT_EQ(lines[3], QStringLiteral("SourceAddress:128"));

    Click("btnDecodeName");
    lines = MemoLines();
    ASSERT_EQ(lines.size(), 11);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(": 123456789ABCDEF0")));
    EXPECT_EQ(
        lines[10],
        QString::fromUtf8("IdentityNumber\u2026\u2026\u2026\u2026\u2026\u2026\u2026\u2026\u2026: 1892080"));

    const QString before = Memo()->toPlainText();
    Edit("edOtherId")->setText(QStringLiteral("FFFFFF"));
    Edit("edOtherSourceAddress")->setText(QStringLiteral("FF"));
    Click("btnDecodeID");
    Edit("edOtherName")->setText(QStringLiteral("1123456789ABCDEF0"));
    Click("btnDecodeName");
    EXPECT_EQ(dialogs.Messages.size(), 2u);
    EXPECT_EQ(Memo()->toPlainText(), before);
}

TEST_F(DevPagesTest, EepromReadShowsTheBytesAndTheChecksum) {
    const std::array<uint8_t, 256> bytes = DeviceBytes();
    Click("btnSwitchToService");
    ReadEeprom();
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(Cell(i), HexByte(bytes[i])) << i;
    const uint8_t crc = Crc8(&bytes[0x11], 0x33 - 0x11 + 1);
    EXPECT_EQ(Label("PanelEE_CRC")->text(), QString::fromStdString(ChecksumCaption(crc)));

    // Cells outside the block leave the checksum alone, cells inside change it, bad ones are refused.
    SetCell(0x40, QStringLiteral("AA"));
    QTest::mouseClick(Label("PanelEE_CRC"), Qt::LeftButton);
    EXPECT_EQ(Label("PanelEE_CRC")->text(), QString::fromStdString(ChecksumCaption(crc)));
    SetCell(0x11, HexByte(bytes[0x11] ^ 1));
    QTest::mouseClick(Label("PanelEE_CRC"), Qt::LeftButton);
    EXPECT_NE(Label("PanelEE_CRC")->text(), QString::fromStdString(ChecksumCaption(crc)));
    const QString caption = Label("PanelEE_CRC")->text();
    SetCell(0x20, QStringLiteral("100"));
    QTest::mouseClick(Label("PanelEE_CRC"), Qt::LeftButton);
    EXPECT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(Label("PanelEE_CRC")->text(), caption);
}

TEST_F(DevPagesTest, AnEepromReadThatStopsLeavesPlaceholders) {
    struct Case {
        uint8_t stopsAt;
        bool silent; // else the device refuses the byte
        bool checksum;
        QString text;
    };
    const Case cases[] = {
        {0x40, true, true, QStringLiteral("Can not connect to node ID 0 !")},
        {0x20, true, false, QStringLiteral("Can not connect to node ID 0 !")},
        {0x50, false, true,
         QStringLiteral("SDO-Abort: %1 (0x06090030)").arg(QString::fromStdString(SdoAbortText(0x06090030)))},
    };
    for (const Case& c : cases) {
        dialogs.Clear();
        Label("PanelEE_CRC")->setText(QStringLiteral("CRC: $12"));
        SetFaults([&](SimFaults& f) {
            f = SimFaults{};
            if (c.silent)
                f.SilentFromSubindex = c.stopsAt;
            else
                f.AbortOn[{0x20FF, c.stopsAt}] = 0x06090030;
        });
        // The read does not unlock: open service access first.
        Click("btnSwitchToService");
        ReadEeprom();
        ASSERT_EQ(dialogs.Messages.size(), 1u) << "one box, no second one for the checksum";
        EXPECT_EQ(dialogs.Messages[0].Text, c.text);
        EXPECT_NE(Cell(c.stopsAt - 1), QStringLiteral("##"));
        for (int i = c.stopsAt; i < 256; ++i) ASSERT_EQ(Cell(i), QStringLiteral("##")) << i;
        EXPECT_EQ(Label("PanelEE_CRC")->text().startsWith(QStringLiteral("CRC: $")), c.checksum);
        if (!c.checksum) {
            EXPECT_EQ(Label("PanelEE_CRC")->text(), QString::fromUtf8(kNoChecksumCaption));
        }
    }
}

TEST_F(DevPagesTest, EepromWriteSendsBytes1To255OrNothingForABadCell) {
    Click("btnSwitchToService");
    ReadEeprom();
    SetCell(0x5A, QStringLiteral("##"));
    Bus().ClearSentFrames();
    Click("btnEEWrite");
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_TRUE(dialogs.Messages[0].Text.contains(QStringLiteral("row 5x, column xA")))
        << dialogs.Messages[0].Text.toStdString();
    EXPECT_TRUE(Bus().SentFrames().empty());
    EXPECT_EQ(Button("btnEEWrite")->text(), QStringLiteral("&Write"));
    EXPECT_TRUE(Button("btnEEWrite")->isEnabled());

    SetCell(0x5A, QStringLiteral("7"));
    SetCell(0x00, QStringLiteral("EE"));
    SetCell(0xFF, QStringLiteral("c3"));
    const QString memo = Memo()->toPlainText();
    Click("btnEEWrite");
    EXPECT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
    EXPECT_EQ(Memo()->toPlainText(), memo) << "a write that lands adds no lines";
    const std::vector<uint8_t> subs = SubindicesWritten();
    ASSERT_EQ(subs.size(), 255u);
    EXPECT_EQ(subs.front(), 1);
    EXPECT_EQ(subs.back(), 255);
    const std::array<uint8_t, 256> bytes = DeviceBytes();
    EXPECT_EQ(bytes[0x5A], 0x07);
    EXPECT_EQ(bytes[0xFF], 0xC3);
    EXPECT_NE(bytes[0x00], 0xEE) << "byte 0 is never written";
    EXPECT_EQ(Button("btnEEWrite")->text(), QStringLiteral("&Write"));
}

// A write that does not land whole ends with one box that names the bytes and counts them; the memo gets
// the failed transfers' lines. A refused byte does not stop the write, a node that falls silent does.
TEST_F(DevPagesTest, AFailedEepromWriteNamesItsBytesInOneBox) {
    struct Case {
        const char* name;
        std::function<void(SimFaults&)> fault;
        QStringList memo;
        QStringList box; // lines the box holds, among others
    };
    const QString abort =
        QStringLiteral("SDO-Abort: %1 (0x06090030)").arg(QString::fromStdString(SdoAbortText(0x06090030)));
    const QString silence = QStringLiteral("Can not connect to node ID 0 !");
    const Case cases[] = {
        {"silent from FE",
         [](SimFaults& f) { f.SilentFromSubindex = 0xFE; },
         {silence},
         {QStringLiteral("253 of 255 bytes written, 0 failed, 1 not confirmed, 1 not attempted."),
          QStringLiteral("Not confirmed (no answer; the value may have landed or not): FE"),
          QStringLiteral("The device holds bytes 01..FD of the image; FE may hold it; FF are unchanged.")}},
        {"refused 30 and 31",
         [](SimFaults& f) {
             f.AbortOn[{0x20FF, 0x30}] = 0x06090030;
             f.AbortOn[{0x20FF, 0x31}] = 0x06090030;
         },
         {abort, abort},
         {QStringLiteral("253 of 255 bytes written, 2 failed, 0 not confirmed, 0 not attempted."),
          QStringLiteral("Failed: 30..31"), QStringLiteral("First problem at byte 30: ") + abort,
          QStringLiteral("The device holds bytes 01..2F, 32..FF of the image; 30..31 are unchanged.")}},
    };
    Click("btnSwitchToService");
    ReadEeprom();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetFaults([](SimFaults& f) { f = SimFaults{}; });
        SetFaults(c.fault);
        Memo()->clear();
        dialogs.Clear();
        Click("btnEEWrite");
        EXPECT_EQ(MemoLines(), c.memo);
        ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
        EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
        const QStringList lines = dialogs.Messages[0].Text.split(u'\n');
        EXPECT_EQ(lines.value(0), c.box.value(0));
        for (const QString& line : c.box) EXPECT_TRUE(lines.contains(line)) << line.toStdString();
        EXPECT_EQ(Button("btnEEWrite")->text(), QStringLiteral("&Write"));
    }
}

// The bus goes away right after the device took byte 01, 40 or FF: the box says that byte "may hold it" and
// no other, names the lost bus as the cause, and the device holds the image up to that byte and its old
// bytes after it.
TEST_F(DevPagesTest, ABusLostAfterAByteLeavesThatByteNotConfirmed) {
    struct Case {
        int lostByte; // the last byte the device took
        const char* holds;
    };
    const Case cases[] = {
        {0x01, "The device holds none of the image; 01 may hold it; 02..FF are unchanged."},
        {0x40, "The device holds bytes 01..3F of the image; 40 may hold it; 41..FF are unchanged."},
        {0xFF, "The device holds bytes 01..FE of the image; FF may hold it."},
    };
    const QString lost = QString::fromStdString(DriverStatusText(CAN_ERR_ILLHW));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holds);
        Reopen("sim", true);
        Click("btnSwitchToService");
        ReadEeprom();
        const std::array<uint8_t, 256> before = DeviceBytes();
        for (int i = 0; i < 256; ++i) SetCell(i, HexByte(before[static_cast<std::size_t>(i)] ^ 0xA5));
        const uint64_t sofar = Bus().Scheduler().SdoRequests();
        SetFaults([&](SimFaults& f) { f.LoseBusAfter = static_cast<uint32_t>(sofar + c.lostByte); });
        dialogs.Clear();
        Click("btnEEWrite");
        ASSERT_TRUE(connection->Current()->Lost());

        ASSERT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
        EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
        const QString text = dialogs.Messages[0].Text;
        const QStringList lines = text.split(u'\n');
        const QString byte = HexByte(static_cast<uint8_t>(c.lostByte));
        EXPECT_EQ(lines.value(0), QStringLiteral("%1 of 255 bytes written, 0 failed, 1 not confirmed, %2 not "
                                                 "attempted.")
                                      .arg(c.lostByte - 1)
                                      .arg(255 - c.lostByte));
        EXPECT_TRUE(lines.contains(
            QStringLiteral("Not confirmed (no answer; the value may have landed or not): ") + byte))
            << text.toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("First problem at byte %1: %2").arg(byte, lost)))
            << text.toStdString();
        EXPECT_EQ(lines.back(), QString::fromLatin1(c.holds));
        // What the device holds: the image up to the lost byte, its old bytes after it (and byte 00).
        const std::array<uint8_t, 256> after = DeviceBytes();
        for (int i = 0; i < 256; ++i) {
            const uint8_t old = before[static_cast<std::size_t>(i)];
            EXPECT_EQ(after[static_cast<std::size_t>(i)], i >= 1 && i <= c.lostByte ? old ^ 0xA5 : old) << i;
        }
        EXPECT_EQ(Button("btnEEWrite")->text(), QStringLiteral("&Write"));
    }
}

// A complete EEPROM write reads every byte back, as "J1939 Write" does: "Written and verified" in the status
// bar, or one box that lists the bytes that read back differently or names the read-back that failed.
TEST_F(DevPagesTest, ACompleteEepromWriteIsReadBack) {
    struct Case {
        const char* name;
        std::function<void(SimFaults&, uint64_t)> fault; // given the SDO requests so far
        QStringList box;                                 // none: verified
    };
    const Case cases[] = {
        {"verified", [](SimFaults&, uint64_t) {}, {}},
        {"two bytes kept",
         [](SimFaults& f, uint64_t) {
             f.KeepOn = {0x30, 0x31};
         },
         {QStringLiteral("Written and confirmed, but 2 of 255 bytes read back differently:"),
          QStringLiteral("  byte 30 (row 3x, column x0): written 53, read EE"),
          QStringLiteral("  byte 31 (row 3x, column x1): written 5A, read EE")}},
        // 255 downloads, two reads back, then every request is refused.
        {"read-back refused",
         [](SimFaults& f, uint64_t sofar) {
             f.AbortAfter = std::make_pair(static_cast<uint32_t>(sofar + 255 + 2), 0x06060000u);
         },
         {QStringLiteral("Written and confirmed, but the read-back of byte 03 failed: SDO-Abort: "
                         "ACCESS_FAILED_DUE_TO_HW_ERROR (0x06060000)")}},
    };
    Click("btnSwitchToService");
    ReadEeprom();
    for (int i = 0; i < 256; ++i) SetCell(i, HexByte(static_cast<uint8_t>(i * 7 + 3)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetFaults([](SimFaults& f) { f = SimFaults{}; });
        SetDeviceByte(0x30, 0xEE);
        SetDeviceByte(0x31, 0xEE);
        SetFaults([&](SimFaults& f) { c.fault(f, Bus().Scheduler().SdoRequests()); });
        dialogs.Clear();
        Click("btnEEWrite");
        if (c.box.isEmpty()) {
            EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
            EXPECT_EQ(Label("StatusJob")->text(), QStringLiteral("Written and verified"));
        } else {
            ASSERT_EQ(dialogs.Messages.size(), 1u);
            EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
            EXPECT_EQ(dialogs.Messages[0].Text.split(u'\n'), c.box);
            EXPECT_NE(Label("StatusJob")->text(), QStringLiteral("Written and verified"));
        }
        EXPECT_EQ(Button("btnEEWrite")->text(), QStringLiteral("&Write"));
    }
    // What read back differently is what the next write's question compares with.
    SetFaults([](SimFaults& f) { f = SimFaults{}; });
    SetDeviceByte(0x30, 0xEE);
    SetFaults([](SimFaults& f) { f.KeepOn = {0x30}; });
    Click("btnEEWrite");
    dialogs.Clear();
    dialogs.Answers = {false};
    Click("btnEEWrite");
    ASSERT_EQ(dialogs.Questions.size(), 1u);
    EXPECT_TRUE(dialogs.Questions[0].Text.contains(QStringLiteral("30 (row 3x, column x0): EE -> 53")))
        << dialogs.Questions[0].Text.toStdString();
}

// Read on a grid with edits that were not saved asks first; No keeps the grid and sends nothing.
TEST_F(DevPagesTest, AnEepromReadAsksBeforeItDiscardsEdits) {
    Click("btnSwitchToService");
    ReadEeprom();
    EXPECT_TRUE(dialogs.Questions.empty()) << "a fresh grid holds no edits";
    SetCell(3, QStringLiteral("zz"));
    dialogs.Answers = {false};
    Bus().ClearSentFrames();
    Click("btnEERead");
    ASSERT_EQ(dialogs.Questions.size(), 1u);
    EXPECT_TRUE(dialogs.Questions[0].Text.contains(QStringLiteral("not saved")))
        << dialogs.Questions[0].Text.toStdString();
    EXPECT_EQ(Cell(3), QStringLiteral("zz"));
    EXPECT_TRUE(Bus().SentFrames().empty());

    dialogs.Answers = {true};
    Click("btnEERead");
    EXPECT_EQ(dialogs.Questions.size(), 2u);
    EXPECT_EQ(Cell(3), HexByte(DeviceBytes()[3]));

    // Saved edits are not lost by a read: no question.
    QTemporaryDir dir;
    SetCell(3, QStringLiteral("zz"));
    dialogs.SaveAnswers = {dir.filePath(QStringLiteral("edited.mch"))};
    Click("btnEESave");
    Click("btnEERead");
    EXPECT_EQ(dialogs.Questions.size(), 2u);
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

TEST_F(DevPagesTest, SaveAndLoadImages) {
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("a.mch"));
    Click("btnSwitchToService");
    ReadEeprom();
    const EepromCells read = Cells();

    dialogs.SaveAnswers = {image};
    Click("btnEESave");
    ASSERT_EQ(dialogs.SavePresets.size(), 1u);
    EXPECT_EQ(dialogs.SavePresets[0],
              QStringLiteral("node 0 %1.mch").arg(QDate::currentDate().toString(Qt::ISODate)));
    EXPECT_EQ(QFileInfo(image).size(), 1024);

    // Cancel leaves everything; a load brings the saved cells back.
    SetCell(3, QStringLiteral("zz"));
    Click("btnEELoad");
    EXPECT_EQ(Cell(3), QStringLiteral("zz"));
    dialogs.OpenAnswers = {image};
    Click("btnEELoad");
    EXPECT_EQ(Cells(), read);
    ASSERT_EQ(dialogs.Opens.size(), 2u);
    const QStringList filters = {QStringLiteral("EDS-Dateien (*.eds)"),
                                 QStringLiteral("EEPROM-Inhalt (*.mch)"), QStringLiteral("Firmware (*.hex)")};
    for (const auto& [shownFilters, selected] : dialogs.Opens) {
        EXPECT_EQ(shownFilters, filters);
        EXPECT_EQ(selected, QStringLiteral("EEPROM-Inhalt (*.mch)"));
    }

    // A short file and a missing one leave the grid as it was.
    const QString shortFile = dir.filePath(QStringLiteral("short.mch"));
    QFile f(shortFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    for (int i = 0; i < 255; ++i) f.write("00\r\n");
    f.close();
    dialogs.OpenAnswers = {shortFile, dir.filePath(QStringLiteral("missing.mch")), dir.path()};
    Click("btnEELoad");
    Click("btnEELoad");
    Click("btnEELoad"); // a folder is no file
    ASSERT_EQ(dialogs.Messages.size(), 3u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(dialogs.Messages[0].Text, QStringLiteral("Datei zu Ende!"));
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(dialogs.Messages[i].Kind, MessageKind::Warning) << i;
        EXPECT_EQ(dialogs.Messages[i].Text, QStringLiteral("File access error")) << i;
    }
    EXPECT_EQ(Cells(), read);
}

// While a read fills the grid Save is disabled: an image holds what a read brought, never a grid that is
// still being filled. However the read ends, Save is back and saves the grid as it stands.
TEST_F(DevPagesTest, SaveWaitsUntilTheReadHasEnded) {
    QTemporaryDir dir;
    Click("btnSwitchToService");
    for (const std::optional<uint8_t> silentFrom : {std::optional<uint8_t>(), std::optional<uint8_t>(0x40)}) {
        SCOPED_TRACE(silentFrom ? "silent from 40" : "complete");
        SetFaults([&](SimFaults& f) { f.SilentFromSubindex = silentFrom; });
        dialogs.Clear();
        const QString image =
            dir.filePath(silentFrom ? QStringLiteral("cut.mch") : QStringLiteral("whole.mch"));
        dialogs.SaveAnswers = {image};
        Button("btnEERead")->click();
        ASSERT_TRUE(Jobs().Busy());
        EXPECT_FALSE(Button("btnEESave")->isEnabled());
        Button("btnEESave")->click();
        EXPECT_TRUE(dialogs.SavePresets.empty()) << "no save while the read runs";
        ASSERT_TRUE(WaitIdle());
        EXPECT_TRUE(Button("btnEESave")->isEnabled());
        Click("btnEESave");
        ASSERT_EQ(dialogs.SavePresets.size(), 1u);
        EXPECT_EQ(LoadImage(QFile::encodeName(image).toStdString()), Cells());
        EXPECT_EQ(Cell(0x3F), HexByte(DeviceBytes()[0x3F]));
        EXPECT_EQ(Cell(0x40) == QStringLiteral("##"), silentFrom.has_value());
    }
}

// ---------------------------------------------------------------------------------------------------------
// Transmitters on the bus

namespace {

tCanFrame ClaimFrom(uint8_t sourceAddress) {
    tCanFrame f;
    f.Id = 0x18EEFF00u + sourceAddress;
    f.MsgType = MSGTYPE_EXTENDED;
    f.Len = 8;
    for (int k = 0; k < 8; ++k) f.Data[k] = static_cast<uint8_t>(0x10 + k);
    return f;
}

} // namespace

// Three transmitters and a fourth claimant that is no CANopen node: "Find All" lists the claimants with their
// NAME, "Scan Nodes" adds each node's identity to the claimant that it reaches; choosing a row addresses it
// as "Find Device" would.
TEST_F(DevPagesTest, EveryTransmitterOnTheBusIsListedAndEachCanBeAddressed) {
    Reopen("sim:sa=0x80,sa=0x85,sa=0x8A", true);
    form->SetDiscoveryWindowMs(300);
    auto* table = Find<QTableWidget>("TableTransmitters");
    const TransmittersPanel& panel = *Find<TransmittersPanel>("GroupBoxTransmitters");
    const auto column = [table](int c) {
        QStringList texts;
        for (int r = 0; r < table->rowCount(); ++r) texts << table->item(r, c)->text();
        return texts;
    };

    Bus().ClearSentFrames();
    SteadyClock().CallAt(SteadyClock().Now() + std::chrono::milliseconds(50),
                         [this] { Bus().Inject(ClaimFrom(0x90)); });
    Click("btnFindAll");
    std::vector<tCanFrame> sent = Bus().SentFrames();
    ASSERT_EQ(sent.size(), 1u) << "the request for address claims, nothing else";
    EXPECT_EQ(sent[0].Id, 0x18EAFFFEu);
    EXPECT_EQ(column(0), (QStringList{QStringLiteral("128"), QStringLiteral("133"), QStringLiteral("138"),
                                      QStringLiteral("144")}));
    EXPECT_EQ(column(1), (QStringList{QStringLiteral("0"), QStringLiteral("5"), QStringLiteral("10"),
                                      QStringLiteral("16")}));
    EXPECT_EQ(column(2).value(3), QStringLiteral("1716151413121110"));
    EXPECT_EQ(column(3).value(0), QStringLiteral("-")) << "no identity before a scan";
    EXPECT_EQ(Label("StatusJob")->text(), QStringLiteral("4 claimants heard"));

    Click("btnScanNodes");
    ASSERT_EQ(table->rowCount(), 4) << "a node and its claimant are one row";
    EXPECT_EQ(column(4), (QStringList{QStringLiteral("4711"), QStringLiteral("4711"), QStringLiteral("4711"),
                                      QStringLiteral("-")}));
    EXPECT_EQ(column(5).value(1), QStringLiteral("1.2"));
    ASSERT_EQ(panel.Rows().size(), 4u);
    EXPECT_EQ(panel.Rows()[2].Identity->NodeId, 10);
    EXPECT_FALSE(panel.Rows()[3].Identity.has_value());
    EXPECT_EQ(Label("StatusJob")->text(), QStringLiteral("3 nodes answered the scan"));
    EXPECT_FALSE(Button("btnAddressTransmitter")->isEnabled()) << "nothing chosen yet";

    // Each claimant is addressed by its node; the J1939 page offers the read, which reads that transmitter.
    for (const int r : {1, 2, 0}) {
        SCOPED_TRACE(r);
        table->selectRow(r);
        Click("btnAddressTransmitter");
        const int node = panel.Rows()[static_cast<std::size_t>(r)].Node;
        EXPECT_EQ(Jobs().Node(), node);
        EXPECT_EQ(Spin("SpinEditSA")->value(), *panel.Rows()[static_cast<std::size_t>(r)].SourceAddress);
        EXPECT_EQ(Spin("SpinEditNodeID")->value(), node);
        EXPECT_EQ(Label("StatusNode")->text(), QStringLiteral("Node %1").arg(node));
        ASSERT_TRUE(Button("btnJ1939Read")->isEnabled());
        Click("btnJ1939Read");
        EXPECT_EQ(Spin("SpinEditSourceAddress")->value(),
                  *panel.Rows()[static_cast<std::size_t>(r)].SourceAddress);
    }
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();

    // A node heard only in a scan is addressed by its node id; a double click chooses too.
    // An identity entry the node refuses is named in the row's tool tip, with the abort code.
    Reopen("sim:sa=0x85", true);
    Spin("SpinEditSA")->setValue(0x80);
    SetFaults([](SimFaults& f) { f.AbortOn[{0x1018, 4}] = 0x06020000; });
    Click("btnScanNodes");
    table = Find<QTableWidget>("TableTransmitters");
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("-"));
    EXPECT_EQ(table->item(0, 6)->toolTip(), QStringLiteral("0x1018/4: SDO Abort: %1 (0x06020000)")
                                                .arg(QString::fromStdString(SdoAbortText(0x06020000))));
    table->selectRow(0);
    emit table->cellDoubleClicked(0, 0);
    EXPECT_EQ(Jobs().Node(), 5);
    EXPECT_EQ(Spin("SpinEditSA")->value(), 0x80) << "no source address is known";
}

// ---------------------------------------------------------------------------------------------------------
// The EEPROM editor

namespace {

bool Changed(const QTableWidgetItem* item) {
    return item->data(Qt::UserRole).toInt() == 1;
}
bool Invalid(const QTableWidgetItem* item) {
    return item->data(Qt::UserRole + 1).toInt() == 1;
}

} // namespace

// Cells that differ from the last read are marked, by value ("7" is 07); cells that are no byte are marked as
// such; the CRC panel follows the cells, and keeps its last checksum (greyed) while a cell of the block is no
// byte. A load sets what is compared with.
TEST_F(DevPagesTest, TheEditorMarksChangesAndBadCellsAndTheChecksumFollows) {
    Click("btnSwitchToService");
    ReadEeprom();
    std::array<uint8_t, 256> bytes = DeviceBytes();
    const auto item = [this](int i) { return Grid()->item(i / 16, i % 16); };
    const auto marks = [&] {
        QStringList found;
        for (int i = 0; i < 256; ++i)
            if (Changed(item(i)) || Invalid(item(i)))
                found << QStringLiteral("%1%2").arg(HexByte(static_cast<uint8_t>(i)),
                                                    Invalid(item(i)) ? "!" : "");
        return found;
    };
    const auto crcOf = [&] {
        return QString::fromStdString(ChecksumCaption(Crc8(&bytes[0x11], 0x33 - 0x11 + 1)));
    };
    EXPECT_TRUE(marks().isEmpty());
    EXPECT_EQ(Label("PanelEE_CRC")->text(), crcOf());

    SetCell(0x11, QStringLiteral("AB"));
    bytes[0x11] = 0xAB;
    SetCell(0x5A, QString::number(bytes[0x5A] ^ 7, 16));
    SetCell(0x13, QString::number(bytes[0x13], 16)); // the same value in other digits
    SetCell(0x40, QStringLiteral("1G"));
    EXPECT_EQ(marks(), (QStringList{QStringLiteral("11"), QStringLiteral("40!"), QStringLiteral("5A")}));
    EXPECT_EQ(item(0x11)->background().color(), QColor(0xFF, 0xF1, 0x76));
    EXPECT_TRUE(item(0x11)->font().bold());
    EXPECT_EQ(item(0x40)->foreground().color(), QColor(0xB7, 0x1C, 0x1C));
    EXPECT_EQ(Label("PanelEE_CRC")->text(), crcOf()) << "the checksum follows the cells";
    EXPECT_FALSE(Label("PanelEE_CRC")->property("stale").toBool());

    SetCell(0x20, QStringLiteral("100"));
    EXPECT_EQ(Label("PanelEE_CRC")->text(), crcOf()) << "the last checksum stays";
    EXPECT_TRUE(Label("PanelEE_CRC")->property("stale").toBool());
    EXPECT_TRUE(Label("PanelEE_CRC")->toolTip().contains(QStringLiteral("row 2x, column x0")));
    SetCell(0x20, HexByte(bytes[0x20]));
    EXPECT_FALSE(Label("PanelEE_CRC")->property("stale").toBool());
    SetCell(0x11, HexByte(DeviceBytes()[0x11])); // back to what was read: no mark
    bytes[0x11] = DeviceBytes()[0x11];
    EXPECT_EQ(marks(), (QStringList{QStringLiteral("40!"), QStringLiteral("5A")}));
    EXPECT_EQ(Label("PanelEE_CRC")->text(), crcOf());

    // While a cell of the block is typed in: the editor is red while its text is no byte, the checksum is
    // that of the text typed so far, and an edit given up leaves the checksum of the cells.
    Grid()->setCurrentCell(1, 2);
    Grid()->editItem(item(0x12));
    auto* editor = Grid()->findChild<QLineEdit*>(QStringLiteral("EepromCellEditor"));
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("5"));
    EXPECT_FALSE(editor->property("invalid").toBool());
    std::array<uint8_t, 256> typed = bytes;
    typed[0x12] = 0x05;
    EXPECT_EQ(Label("PanelEE_CRC")->text(),
              QString::fromStdString(ChecksumCaption(Crc8(&typed[0x11], 0x33 - 0x11 + 1))));
    editor->setText(QStringLiteral("5X"));
    EXPECT_TRUE(editor->property("invalid").toBool());
    EXPECT_TRUE(Label("PanelEE_CRC")->property("stale").toBool());
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_EQ(Cell(0x12), HexByte(bytes[0x12]));
    EXPECT_EQ(Label("PanelEE_CRC")->text(), crcOf());
    EXPECT_FALSE(Label("PanelEE_CRC")->property("stale").toBool());

    // A loaded image is what the cells are compared with from then on.
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("edited.mch"));
    SetCell(0x40, QStringLiteral("41"));
    dialogs.SaveAnswers = {image};
    Click("btnEESave");
    EXPECT_EQ(marks(), (QStringList{QStringLiteral("40"), QStringLiteral("5A")})) << "a save is no read";
    dialogs.OpenAnswers = {image};
    Click("btnEELoad");
    EXPECT_TRUE(marks().isEmpty());
    SetCell(0x41, QStringLiteral("42"));
    EXPECT_EQ(marks(), QStringList{QStringLiteral("41")});
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}

// The placeholders of a read that runs are not marked as bad cells, also where a read that stopped left its
// "##" marked.
TEST_F(DevPagesTest, AReadThatRunsMarksNoPlaceholder) {
    Click("btnSwitchToService");
    SetFaults([](SimFaults& f) { f.SilentFromSubindex = 0x40; });
    ReadEeprom();
    ASSERT_TRUE(Invalid(Grid()->item(4, 0))) << "a byte the read did not reach is no byte";
    SetFaults([](SimFaults& f) { f = SimFaults{}; });
    Button("btnEERead")->click();
    ASSERT_TRUE(Jobs().Busy());
    for (int i = 0; i < 256; ++i) ASSERT_FALSE(Invalid(Grid()->item(i / 16, i % 16))) << i;
    ASSERT_TRUE(WaitIdle());
}

TEST_F(DevPagesTest, TheAsciiColumnShowsEachRowOfTheGrid) {
    auto* ascii = Find<QTableWidget>("StringGridEEPROMAscii");
    EXPECT_EQ(ascii->rowCount(), 16);
    EXPECT_EQ(ascii->columnCount(), 1);
    EXPECT_EQ(Grid()->columnCount(), 16) << "the grid keeps its columns";
    Click("btnSwitchToService");
    ReadEeprom();
    const std::array<uint8_t, 256> bytes = DeviceBytes();
    for (int r = 0; r < 16; ++r) {
        QString expected;
        for (int c = 0; c < 16; ++c) {
            const uint8_t b = bytes[static_cast<std::size_t>(r * 16 + c)];
            expected += b >= 0x20 && b < 0x7F ? QChar(b) : QChar(u'.');
        }
        EXPECT_EQ(ascii->item(r, 0)->text(), expected) << r;
    }
    SetCell(0x30, QStringLiteral("41"));
    SetCell(0x31, QStringLiteral("7e"));
    SetCell(0x32, QStringLiteral("7F"));
    SetCell(0x33, QStringLiteral("zz"));
    EXPECT_EQ(ascii->item(3, 0)->text().left(4), QString::fromUtf8("A~.\u00B7"));
}

// Write asks first, with the bytes that change on the device and their old and new values; No sends
// nothing. After a write the device's bytes are known: the next question lists only what changes again.
TEST_F(DevPagesTest, AnEepromWriteAsksWithTheBytesItChanges) {
    Click("btnSwitchToService");
    ReadEeprom();
    const std::array<uint8_t, 256> bytes = DeviceBytes();
    SetCell(0x11, QStringLiteral("AB"));
    SetCell(0x5A, QStringLiteral("7"));
    dialogs.Answers = {false};
    Bus().ClearSentFrames();
    Click("btnEEWrite");
    ASSERT_EQ(dialogs.Questions.size(), 1u);
    EXPECT_EQ(dialogs.Questions[0].Caption, QStringLiteral("EEPROM Write"));
    EXPECT_EQ(dialogs.Questions[0].Text.split(u'\n'),
              (QStringList{QStringLiteral("2 bytes change on node 0:"),
                           QStringLiteral("  11 (row 1x, column x1): %1 -> AB").arg(HexByte(bytes[0x11])),
                           QStringLiteral("  5A (row 5x, column xA): %1 -> 07").arg(HexByte(bytes[0x5A])),
                           QStringLiteral("Write bytes 01..FF to node 0?")}));
    EXPECT_TRUE(Bus().SentFrames().empty());
    EXPECT_EQ(Button("btnEEWrite")->text(), QStringLiteral("&Write"));

    Click("btnEEWrite"); // yes
    EXPECT_EQ(DeviceBytes()[0x11], 0xAB);
    EXPECT_EQ(DeviceBytes()[0x5A], 0x07);
    EXPECT_FALSE(Changed(Grid()->item(1, 1))) << "the device holds the grid now";
    SetCell(0x12, QStringLiteral("99"));
    Click("btnEEWrite");
    ASSERT_EQ(dialogs.Questions.size(), 3u);
    EXPECT_EQ(dialogs.Questions[2].Text.split(u'\n').value(0), QStringLiteral("1 byte changes on node 0:"));

    // Another node: what it holds is not known.
    Spin("SpinEditNodeID")->setValue(5);
    dialogs.Answers = {false};
    Click("btnEEWrite");
    EXPECT_EQ(dialogs.Questions[3].Text.split(u'\n'),
              (QStringList{QStringLiteral("Not read from node 5, written without comparison: 01..FF."),
                           QStringLiteral("Byte 00 is never written."),
                           QStringLiteral("Write bytes 01..FF to node 5?")}));
    dialogs.SaveAnswers = {};
    Click("btnEESave");
    EXPECT_EQ(dialogs.SavePresets.back(),
              QStringLiteral("node 5 %1.mch").arg(QDate::currentDate().toString(Qt::ISODate)));
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
}
