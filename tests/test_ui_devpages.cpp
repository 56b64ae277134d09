// The development and EEPROM pages against the simulated transmitter: address-claim frames, service mode,
// node reset, object read, decoders, EEPROM read/write/checksum and image files.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <vector>

#include "canopen/canopen.h"
#include "device/devtools.h"
#include "device/eeprom.h"
#include "device/transmitter.h"
#include "test_ui_fixture.h"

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
    QStringList MemoLines() const { return form->Memo1->toPlainText().split(u'\n'); }
    // The grid filled with the transmitter's bytes.
    void ReadEeprom() {
        form->btnEERead->click();
        ASSERT_EQ(form->btnEERead->text(), QStringLiteral("Read"));
        ASSERT_TRUE(form->btnEERead->isEnabled());
    }
    std::vector<uint8_t> SubindicesWritten() {
        std::vector<uint8_t> subs;
        for (const tCanFrame& f : Bus().SentFrames())
            if (f.Id == 0x600u + form->DMU()->NodeId && (f.Data[0] & 0xE0) == 0x20) subs.push_back(f.Data[3]);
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
        form->edOtherId->setText(QString::fromLatin1(c.id));
        form->edOtherSourceAddress->setText(QString::fromLatin1(c.sa));
        form->edOtherName->setText(QString::fromLatin1(c.name));
        form->btnSendOtherAddressClaim->click();
        const std::vector<tCanFrame> sent = Bus().SentFrames();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].Id, c.frameId);
        EXPECT_EQ(sent[0].MsgType, MSGTYPE_EXTENDED);
        EXPECT_EQ(DataOf(sent[0]), c.data);
    }
    Bus().ClearSentFrames();
    form->btnRequestForAddressClaimed->click();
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
        form->edOtherId->setText(QString::fromLatin1(c.id));
        form->edOtherSourceAddress->setText(QString::fromLatin1(c.sa));
        form->edOtherName->setText(QString::fromLatin1(c.name));
        form->btnSendOtherAddressClaim->click();
    }
    EXPECT_EQ(dialogs.Messages.size(), std::size(bad));
    EXPECT_TRUE(Bus().SentFrames().empty());
    EXPECT_EQ(form->Memo1->toPlainText(), QStringLiteral("Memo1"));

    SetFaults([](SimFaults& f) { f.RefuseSendStatus = CAN_ERR_QXMTFULL; });
    form->btnRequestForAddressClaimed->click();
    EXPECT_EQ(MemoLines(),
              (QStringList{QStringLiteral("Memo1"), QString::fromStdString(CanErrorText(CAN_ERR_QXMTFULL))}));
    EXPECT_TRUE(form->btnRequestForAddressClaimed->isEnabled());
}

TEST_F(DevPagesTest, ServiceSwitchForOneNodeAndARange) {
    form->SpinEditNodeID->setValue(0);
    form->Memo1->clear();
    form->btnSwitchToService->click();
    EXPECT_EQ(form->Memo1->toPlainText(), QString::fromUtf8("Service-Mode für Node-ID 0 aktiviert!"));

    form->CheckBoxSwitchMulti->setChecked(true);
    EXPECT_TRUE(form->SpinEditSwitchServiceVon->isEnabled());
    form->SpinEditSwitchServiceVon->setValue(9);
    form->SpinEditSwitchServiceBis->setValue(2);
    Bus().ClearSentFrames();
    form->btnSwitchToService->click();
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Text, QString::fromStdString(VonBisOrderText(9, 2)));
    EXPECT_TRUE(Bus().SentFrames().empty());

    form->Memo1->clear();
    form->SpinEditNodeID->setValue(5);
    form->SpinEditSwitchServiceVon->setValue(0);
    form->SpinEditSwitchServiceBis->setValue(1);
    form->btnSwitchToService->click();
    EXPECT_EQ(MemoLines(),
              (QStringList{QString::fromUtf8("Service-Mode für Node-ID 0 aktiviert!"),
                           QString::fromUtf8("Fehler beim Aktivieren des Service-Modes für Node-ID 1")}));
    EXPECT_EQ(form->DMU()->NodeId, 5) << "the current node is restored";
    EXPECT_TRUE(form->btnSwitchToService->isEnabled());
}

TEST_F(DevPagesTest, NodeIdHandlerAndResetNode) {
    form->SpinEditNodeID->setValue(200);
    EXPECT_EQ(form->DMU()->NodeId, 72);
    form->SpinEditNodeID->setValue(5);
    form->DMU()->NodeId = 9;
    form->SpinEditSwitchServiceVon->setValue(10);
    EXPECT_EQ(form->DMU()->NodeId, 5) << "von/bis set the node from the EEPROM page's node id";
    Bus().ClearSentFrames();
    form->btnResetNode->click();
    const std::vector<tCanFrame> sent = Bus().SentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Id, 0u);
    EXPECT_EQ(DataOf(sent[0]), (std::vector<uint8_t>{0x81, 0x05}));
}

TEST_F(DevPagesTest, ObjectReadPrintsFiveLinesOrShowsTheError) {
    form->edODIndex->setText(QStringLiteral("20ff"));
    form->edODSubindex->setText(QStringLiteral("9"));
    form->btnODRead->click();
    // The configuration bytes need service access; 0x1018/3 does not.
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Information);
    EXPECT_TRUE(dialogs.Messages[0].Text.startsWith(QStringLiteral("SDO Abort: ")));
    EXPECT_EQ(form->Memo1->toPlainText(), QStringLiteral("Memo1"));

    dialogs.Clear();
    form->edODIndex->setText(QStringLiteral("1018"));
    form->edODSubindex->setText(QStringLiteral("3"));
    form->btnODRead->click();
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
         QStringLiteral("SDO Abort: ") + QString::fromStdString(SdoAbortText(0x06020000))},
        {"2080", "100", MessageKind::Error, QString()},
        {"10000", "0", MessageKind::Error, QString()},
        {"2080", "xyz", MessageKind::Error, QString()},
    };
    for (const Case& c : cases) {
        dialogs.Clear();
        Bus().ClearSentFrames();
        form->edODIndex->setText(QString::fromLatin1(c.index));
        form->edODSubindex->setText(QString::fromLatin1(c.subindex));
        form->btnODRead->click();
        ASSERT_EQ(dialogs.Messages.size(), 1u) << c.index << "/" << c.subindex;
        EXPECT_EQ(dialogs.Messages[0].Kind, c.kind);
        if (!c.text.isEmpty()) {
            EXPECT_EQ(dialogs.Messages[0].Text, c.text);
        } else {
            EXPECT_TRUE(Bus().SentFrames().empty()) << "bad input sends nothing";
        }
        EXPECT_TRUE(form->btnODRead->isEnabled());
    }

    dialogs.Clear();
    form->SpinEditNodeID->setValue(5);
    form->edODIndex->setText(QStringLiteral("2080"));
    form->edODSubindex->setText(QStringLiteral("0"));
    form->btnODRead->click();
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(dialogs.Messages[0].Text, QStringLiteral("Can't connect to node with ID 5 !"));
}

TEST_F(DevPagesTest, DecodersFillTheMemoAndKeepItOnBadInput) {
    form->btnDecodeID->click();
    QStringList lines = MemoLines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QString::fromUtf8("Priority\u2026\u2026\u2026\u2026\u2026:6"));
    EXPECT_EQ(lines[2], QString::fromUtf8("PDU_F_S\u2026\u2026\u2026\u2026\u2026\u2026:EEFF"));
    EXPECT_EQ(lines[3], QStringLiteral("SourceAddress:128"));

    form->btnDecodeName->click();
    lines = MemoLines();
    ASSERT_EQ(lines.size(), 11);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(": 123456789ABCDEF0")));
    EXPECT_EQ(
        lines[10],
        QString::fromUtf8("IdentityNumber\u2026\u2026\u2026\u2026\u2026\u2026\u2026\u2026\u2026: 1892080"));

    const QString before = form->Memo1->toPlainText();
    form->edOtherId->setText(QStringLiteral("FFFFFF"));
    form->edOtherSourceAddress->setText(QStringLiteral("FF"));
    form->btnDecodeID->click();
    form->edOtherName->setText(QStringLiteral("1123456789ABCDEF0"));
    form->btnDecodeName->click();
    EXPECT_EQ(dialogs.Messages.size(), 2u);
    EXPECT_EQ(form->Memo1->toPlainText(), before);
}

TEST_F(DevPagesTest, EepromReadShowsTheBytesAndTheChecksum) {
    const std::array<uint8_t, 256> bytes = DeviceBytes();
    form->btnSwitchToService->click();
    ReadEeprom();
    EXPECT_TRUE(dialogs.Messages.empty()) << Texts().join(u'|').toStdString();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(form->CellText(i), HexByte(bytes[i])) << i;
    const uint8_t crc = Crc8(&bytes[0x11], 0x33 - 0x11 + 1);
    EXPECT_EQ(form->PanelEE_CRC->text(), QString::fromStdString(ChecksumCaption(crc)));

    // Cells outside the block leave the checksum alone, cells inside change it, bad ones are refused.
    form->SetCellText(0x40, QStringLiteral("AA"));
    form->PanelEE_CRCClick();
    EXPECT_EQ(form->PanelEE_CRC->text(), QString::fromStdString(ChecksumCaption(crc)));
    form->SetCellText(0x11, HexByte(bytes[0x11] ^ 1));
    emit form->PanelEE_CRC->clicked();
    EXPECT_NE(form->PanelEE_CRC->text(), QString::fromStdString(ChecksumCaption(crc)));
    const QString caption = form->PanelEE_CRC->text();
    form->SetCellText(0x20, QStringLiteral("100"));
    emit form->PanelEE_CRC->clicked();
    EXPECT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(form->PanelEE_CRC->text(), caption);
}

TEST_F(DevPagesTest, AnEepromReadThatStopsLeavesPlaceholders) {
    struct Case {
        uint8_t silentFrom;
        bool checksum;
    };
    for (const Case c : {Case{0x40, true}, Case{0x20, false}}) {
        dialogs.Clear();
        form->PanelEE_CRC->setText(QStringLiteral("CRC: $12"));
        SetFaults([&](SimFaults& f) { f.SilentFromSubindex = c.silentFrom; });
        // The read does not unlock: open service access first.
        form->btnSwitchToService->click();
        ReadEeprom();
        ASSERT_EQ(dialogs.Messages.size(), 1u) << "one box, no second one for the checksum";
        EXPECT_EQ(dialogs.Messages[0].Text, QStringLiteral("Can not connect to node ID 0 !"));
        EXPECT_NE(form->CellText(c.silentFrom - 1), QStringLiteral("##"));
        for (int i = c.silentFrom; i < 256; ++i) ASSERT_EQ(form->CellText(i), QStringLiteral("##")) << i;
        EXPECT_EQ(form->PanelEE_CRC->text().startsWith(QStringLiteral("CRC: $")), c.checksum);
        if (!c.checksum) {
            EXPECT_EQ(form->PanelEE_CRC->text(), QString::fromUtf8(kNoChecksumCaption));
        }
    }
}

TEST_F(DevPagesTest, EepromWriteSendsBytes1To255OrNothingForABadCell) {
    form->btnSwitchToService->click();
    ReadEeprom();
    form->SetCellText(0x5A, QStringLiteral("##"));
    Bus().ClearSentFrames();
    form->btnEEWrite->click();
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_TRUE(dialogs.Messages[0].Text.contains(QStringLiteral("row 5x, column xA")))
        << dialogs.Messages[0].Text.toStdString();
    EXPECT_TRUE(Bus().SentFrames().empty());
    EXPECT_EQ(form->btnEEWrite->text(), QStringLiteral("Write"));
    EXPECT_TRUE(form->btnEEWrite->isEnabled());

    form->SetCellText(0x5A, QStringLiteral("7"));
    form->SetCellText(0x00, QStringLiteral("EE"));
    form->SetCellText(0xFF, QStringLiteral("c3"));
    form->btnEEWrite->click();
    EXPECT_EQ(dialogs.Messages.size(), 1u) << Texts().join(u'|').toStdString();
    const std::vector<uint8_t> subs = SubindicesWritten();
    ASSERT_EQ(subs.size(), 255u);
    EXPECT_EQ(subs.front(), 1);
    EXPECT_EQ(subs.back(), 255);
    const std::array<uint8_t, 256> bytes = DeviceBytes();
    EXPECT_EQ(bytes[0x5A], 0x07);
    EXPECT_EQ(bytes[0xFF], 0xC3);
    EXPECT_NE(bytes[0x00], 0xEE) << "byte 0 is never written";
    EXPECT_EQ(form->btnEEWrite->text(), QStringLiteral("Write"));

    // A node that falls silent ends the write there: one memo line, not one per byte left.
    SetFaults([](SimFaults& f) { f.SilentFromSubindex = 0xFE; });
    form->Memo1->clear();
    form->btnEEWrite->click();
    EXPECT_EQ(MemoLines(), (QStringList{QStringLiteral("Can not connect to node ID 0 !")}));
}

TEST_F(DevPagesTest, SaveAndLoadImages) {
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("a.mch"));
    form->btnSwitchToService->click();
    ReadEeprom();
    const EepromCells read = form->GridCells();

    dialogs.SaveAnswers = {image};
    form->btnEESave->click();
    ASSERT_EQ(dialogs.SavePresets.size(), 1u);
    EXPECT_EQ(dialogs.SavePresets[0], QStringLiteral("0 EEPROM.mch"));
    EXPECT_EQ(QFileInfo(image).size(), 1024);

    // Cancel leaves everything; a load brings the saved cells back.
    form->SetCellText(3, QStringLiteral("zz"));
    form->btnEELoad->click();
    EXPECT_EQ(form->CellText(3), QStringLiteral("zz"));
    dialogs.OpenAnswers = {image};
    form->btnEELoad->click();
    EXPECT_EQ(form->GridCells(), read);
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
    form->btnEELoad->click();
    form->btnEELoad->click();
    form->btnEELoad->click(); // a folder is no file
    ASSERT_EQ(dialogs.Messages.size(), 3u);
    EXPECT_EQ(dialogs.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(dialogs.Messages[0].Text, QStringLiteral("Datei zu Ende!"));
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(dialogs.Messages[i].Kind, MessageKind::Warning) << i;
        EXPECT_EQ(dialogs.Messages[i].Text, QStringLiteral("File access error")) << i;
    }
    EXPECT_EQ(form->GridCells(), read);
}
