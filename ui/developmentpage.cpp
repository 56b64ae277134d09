#include "ui/developmentpage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "device/config.h"
#include "device/devtools.h"
#include "j1939/decoders.h"
#include "ui/appdialogs.h"
#include "ui/controls.h"
#include "ui/failuretext.h"
#include "ui/spinedit.h"
#include "ui/transmitterspanel.h"

namespace {

// What a service-mode job did.
struct ServiceRun {
    int First = 0;
    int Last = 0;
    int Tried = 0;
};

// What an object-read job got.
struct ObjectRead {
    uint8_t Node = 0;
    SdoResult Result;
};

} // namespace

DevelopmentPage::DevelopmentPage(DeviceJobs& jobs, QWidget* parent) : QWidget(parent), jobs_(jobs) {
    setObjectName(QStringLiteral("TabSheetEntwicklung"));
    Build();
    ConnectHandlers();
    for (QWidget* control :
         {static_cast<QWidget*>(btnSendOtherAddressClaim), static_cast<QWidget*>(btnRequestForAddressClaimed),
          static_cast<QWidget*>(btnSwitchToService), static_cast<QWidget*>(CheckBoxSwitchMulti),
          static_cast<QWidget*>(btnResetNode), static_cast<QWidget*>(btnODRead)})
        controls_.Add(control);
    controls_.Add(SpinEditSwitchServiceVon, false);
    controls_.Add(SpinEditSwitchServiceBis, false);
    connect(&jobs_, &DeviceJobs::busyChanged, this, [this](bool busy) { controls_.SetBusy(busy); });
}

void DevelopmentPage::Build() {
    auto* page = new QGridLayout(this);
    page->setContentsMargins(6, 6, 6, 6);
    page->setSpacing(6);
    QGroupBox* claimBox = BuildClaimGroup();
    auto* right = new QVBoxLayout;
    right->addWidget(BuildServiceGroup());
    right->addWidget(BuildNmtGroup());
    right->addWidget(BuildObjectGroup());
    right->addStretch(1);

    Memo1 = Named(new QPlainTextEdit, "Memo1");
    QFont memoFont(QStringLiteral("Courier New"));
    memoFont.setStyleHint(QFont::TypeWriter);
    memoFont.setPointSize(9);
    Memo1->setFont(memoFont);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setPlainText(QStringLiteral("Memo1"));
    // The tools write it; the user reads and copies. Tab goes on to the next control.
    Memo1->setReadOnly(true);
    Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    Memo1->setTabChangesFocus(true);

    transmitters_ = new TransmittersPanel(jobs_, this);
    connect(transmitters_, &TransmittersPanel::transmitterChosen, this, &DevelopmentPage::transmitterChosen);

    page->addWidget(claimBox, 0, 0);
    page->addLayout(right, 0, 1);
    page->addWidget(transmitters_, 1, 0, 1, 2);
    page->addWidget(Memo1, 2, 0, 1, 2);
    page->setRowStretch(1, 1);
    page->setRowStretch(2, 1);
    page->setColumnStretch(0, 1);
    page->setColumnStretch(1, 1);

    // Tab goes as the page reads: the address claims, the right column (service, NMT, object), the
    // transmitters on the bus, the memo.
    QList<QWidget*> order = {edOtherId,
                             edOtherSourceAddress,
                             edOtherName,
                             btnSendOtherAddressClaim,
                             btnRequestForAddressClaimed,
                             btnDecodeID,
                             btnDecodeName,
                             btnSwitchToService,
                             CheckBoxSwitchMulti,
                             SpinEditSwitchServiceVon,
                             SpinEditSwitchServiceBis,
                             btnResetNode,
                             edODIndex,
                             edODSubindex,
                             btnODRead};
    order << transmitters_->TabOrder() << Memo1;
    for (qsizetype i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);
}

QFont DevelopmentPage::HexFont() const {
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::TypeWriter);
    mono.setPointSize(font().pointSize() + 1);
    return mono;
}

QGroupBox* DevelopmentPage::BuildClaimGroup() {
    auto* claimBox = Named(new QGroupBox(QStringLiteral("Address Claiming")), "GroupBoxAddressClaiming");
    auto* claim = new QGridLayout(claimBox);
    claim->setVerticalSpacing(6);
    edOtherId = Named(new QLineEdit(QStringLiteral("18EEFF")), "edOtherId");
    edOtherSourceAddress = Named(new QLineEdit(QStringLiteral("80")), "edOtherSourceAddress");
    edOtherName = Named(new QLineEdit(QStringLiteral("123456789ABCDEF0")), "edOtherName");
    edOtherId->setToolTip(QStringLiteral("The claim's identifier without its last two digits: hexadecimal "
                                         "without prefix (18EEFF: an address claim to all)"));
    edOtherSourceAddress->setToolTip(QStringLiteral(
        "The claim's source address, the identifier's last two digits: hexadecimal without prefix, 00..FF"));
    edOtherName->setToolTip(QStringLiteral(
        "The NAME to claim with: 16 hexadecimal digits without prefix, most significant first"));
    const QFont mono = HexFont();
    for (QLineEdit* e : {edOtherId, edOtherSourceAddress, edOtherName}) e->setFont(mono);
    const int hexWidth = QFontMetrics(mono).horizontalAdvance(QStringLiteral("0000000000000000WW"));
    edOtherName->setMinimumWidth(hexWidth);
    claim->addWidget(MakeLabel(QStringLiteral("Id (High)"), edOtherId), 0, 0);
    claim->addWidget(edOtherId, 0, 1);
    claim->addWidget(MakeLabel(QStringLiteral("Source-Adr."), edOtherSourceAddress), 1, 0);
    claim->addWidget(edOtherSourceAddress, 1, 1);
    claim->addWidget(MakeLabel(QStringLiteral("Name"), edOtherName), 2, 0);
    claim->addWidget(edOtherName, 2, 1);
    btnSendOtherAddressClaim =
        Named(new QPushButton(QStringLiteral("&Send AddressClaim")), "btnSendOtherAddressClaim");
    btnSendOtherAddressClaim->setToolTip(
        QStringLiteral("Send an address claim (PGN 60928) with this identifier, source address and NAME"));
    btnRequestForAddressClaimed =
        Named(new QPushButton(QStringLiteral("&Req. Address Claimed")), "btnRequestForAddressClaimed");
    btnRequestForAddressClaimed->setToolTip(
        QStringLiteral("Send a request for the address claims (PGN 60928) to the global address"));
    btnDecodeID = Named(new QPushButton(QStringLiteral("Decode &ID")), "btnDecodeID");
    btnDecodeID->setToolTip(
        QStringLiteral("Show the fields of the identifier (Id (High) and Source-Adr.) in the memo"));
    btnDecodeName = Named(new QPushButton(QStringLiteral("Decode &Name")), "btnDecodeName");
    btnDecodeName->setToolTip(QStringLiteral("Show the fields of the NAME in the memo"));
    auto* claimButtons = new QGridLayout;
    claimButtons->addWidget(btnSendOtherAddressClaim, 0, 0);
    claimButtons->addWidget(btnRequestForAddressClaimed, 0, 1);
    claimButtons->addWidget(btnDecodeID, 1, 0);
    claimButtons->addWidget(btnDecodeName, 1, 1);
    claim->addLayout(claimButtons, 3, 0, 1, 2);
    claim->setRowStretch(4, 1);
    return claimBox;
}

QGroupBox* DevelopmentPage::BuildServiceGroup() {
    auto* serviceBox = Named(new QGroupBox(QStringLiteral("Switch Service")), "gbService");
    auto* service = new QGridLayout(serviceBox);
    btnSwitchToService = Named(new QPushButton(QStringLiteral("S&witch To Service")), "btnSwitchToService");
    btnSwitchToService->setToolTip(
        QStringLiteral("Open the service access of the addressed node, or of each node from von to bis"));
    CheckBoxSwitchMulti = Named(new QCheckBox(QStringLiteral("&mehrere Geräte")), "CheckBoxSwitchMulti");
    CheckBoxSwitchMulti->setToolTip(
        QStringLiteral("Den Service-Zugang nacheinander für jeden Knoten von „von“ bis „bis“ öffnen"));
    SpinEditSwitchServiceVon = Named(new SpinEdit(0, 255, 0), "SpinEditSwitchServiceVon");
    SetRangeToolTip(SpinEditSwitchServiceVon, QStringLiteral("Erster Knoten des Bereichs, dezimal"));
    SpinEditSwitchServiceBis = Named(new SpinEdit(0, 255, 0), "SpinEditSwitchServiceBis");
    SetRangeToolTip(SpinEditSwitchServiceBis, QStringLiteral("Letzter Knoten des Bereichs, dezimal"));
    service->addWidget(btnSwitchToService, 0, 0, 1, 2);
    service->addWidget(CheckBoxSwitchMulti, 0, 2, 1, 2);
    service->addWidget(MakeLabel(QStringLiteral("von"), SpinEditSwitchServiceVon), 1, 0, Qt::AlignRight);
    service->addWidget(SpinEditSwitchServiceVon, 1, 1);
    service->addWidget(MakeLabel(QStringLiteral("bis"), SpinEditSwitchServiceBis), 1, 2, Qt::AlignRight);
    service->addWidget(SpinEditSwitchServiceBis, 1, 3);
    service->setColumnStretch(4, 1);
    return serviceBox;
}

QGroupBox* DevelopmentPage::BuildNmtGroup() {
    auto* nmtBox = Named(new QGroupBox(QStringLiteral("NMT")), "gbNMT");
    auto* nmt = new QHBoxLayout(nmtBox);
    btnResetNode = Named(new QPushButton(QStringLiteral("Res&et Node")), "btnResetNode");
    btnResetNode->setToolTip(QStringLiteral("Send the NMT command Reset Node to the addressed node"));
    nmt->addWidget(btnResetNode);
    nmt->addStretch(1);
    return nmtBox;
}

QGroupBox* DevelopmentPage::BuildObjectGroup() {
    auto* odBox = Named(new QGroupBox(QStringLiteral("Objektverzeichnis")), "GroupBoxObjektverzeichnis");
    auto* od = new QHBoxLayout(odBox);
    edODIndex = Named(new QLineEdit(QStringLiteral("2080")), "edODIndex");
    edODSubindex = Named(new QLineEdit(QStringLiteral("0")), "edODSubindex");
    edODIndex->setToolTip(QStringLiteral("Index of the object: hexadecimal without prefix, 0000..FFFF"));
    edODSubindex->setToolTip(QStringLiteral("Subindex of the entry: hexadecimal without prefix, 00..FF"));
    const QFont mono = HexFont();
    edODIndex->setFont(mono);
    edODSubindex->setFont(mono);
    edODIndex->setFixedWidth(QFontMetrics(mono).horizontalAdvance(QStringLiteral("0000WW")));
    edODSubindex->setFixedWidth(QFontMetrics(mono).horizontalAdvance(QStringLiteral("00WW")));
    btnODRead = Named(new QPushButton(QStringLiteral("Rea&d")), "btnODRead");
    btnODRead->setToolTip(
        QStringLiteral("Read the entry from the addressed node (SDO upload) and show its value in the memo"));
    od->addWidget(edODIndex);
    od->addWidget(edODSubindex);
    od->addWidget(btnODRead);
    od->addStretch(1);
    return odBox;
}

void DevelopmentPage::ConnectHandlers() {
    const std::pair<QPushButton*, void (DevelopmentPage::*)()> clicks[] = {
        {btnSendOtherAddressClaim, &DevelopmentPage::btnSendOtherAddressClaimClick},
        {btnRequestForAddressClaimed, &DevelopmentPage::btnRequestForAddressClaimedClick},
        {btnDecodeID, &DevelopmentPage::btnDecodeIDClick},
        {btnDecodeName, &DevelopmentPage::btnDecodeNameClick},
        {btnSwitchToService, &DevelopmentPage::btnSwitchToServiceClick},
        {btnResetNode, &DevelopmentPage::btnResetNodeClick},
        {btnODRead, &DevelopmentPage::btnODReadClick},
    };
    for (const auto& [button, handler] : clicks)
        connect(button, &QPushButton::clicked, this, Guarded(this, handler));
    connect(CheckBoxSwitchMulti, &QCheckBox::toggled, this,
            Guarded(this, &DevelopmentPage::CheckBoxSwitchMultiClick));
    for (SpinEdit* e : {SpinEditSwitchServiceVon, SpinEditSwitchServiceBis})
        connect(e, &SpinEdit::changed, this, &DevelopmentPage::serviceRangeChanged);
}

void DevelopmentPage::AppendMemo(const QString& line) {
    Memo1->appendPlainText(line);
}

void DevelopmentPage::ReplaceMemo(const std::vector<std::string>& lines) {
    Memo1->clear();
    for (const std::string& line : lines) AppendMemo(ToQ(line));
}

// ---------------------------------------------------------------------------------------------------------
// Address-claim tools and decoders

void DevelopmentPage::SendFrame(const QString& jobName, const tCanFrame& frame) {
    jobs_.Start(
        jobName, [frame](const DeviceJob& job) { return job.bus.Send(frame); },
        [this](uint32_t status) {
            if (status != 0) AppendMemo(WithErrorCause(ToQ(DriverStatusText(status))));
        });
}

void DevelopmentPage::btnSendOtherAddressClaimClick() {
    jobs_.Require();
    // Bad input stops the tool before anything is sent.
    const tCanFrame frame = BuildAddressClaimFrame(
        ToStd(edOtherId->text()), ToStd(edOtherSourceAddress->text()), ToStd(edOtherName->text()));
    SendFrame(WithoutMnemonic(btnSendOtherAddressClaim->text()), frame);
}

void DevelopmentPage::btnRequestForAddressClaimedClick() {
    jobs_.Require();
    SendFrame(WithoutMnemonic(btnRequestForAddressClaimed->text()), RequestAddressClaimFrame());
}

void DevelopmentPage::btnDecodeIDClick() {
    ReplaceMemo(DecodeIdLines(ToStd(edOtherId->text()), ToStd(edOtherSourceAddress->text())));
}

void DevelopmentPage::btnDecodeNameClick() {
    ReplaceMemo(DecodeNameLines(ToStd(edOtherName->text())));
}

// ---------------------------------------------------------------------------------------------------------
// Service mode, node reset, object read

void DevelopmentPage::CheckBoxSwitchMultiClick() {
    const bool multi = CheckBoxSwitchMulti->isChecked();
    controls_.Allow(SpinEditSwitchServiceVon, multi);
    controls_.Allow(SpinEditSwitchServiceBis, multi);
}

void DevelopmentPage::btnSwitchToServiceClick() {
    jobs_.Require();
    const bool multi = CheckBoxSwitchMulti->isChecked();
    int first = 0;
    int last = 0;
    if (multi) {
        first = SpinEditSwitchServiceVon->value();
        last = SpinEditSwitchServiceBis->value();
        if (first > last) {
            ShowMessage(MessageKind::Error, ToQ(VonBisOrderText(first, last)));
            return;
        }
        if (first < 0 || last > 255) throw eRangeError("Node ids run from 0 to 255");
    }
    // Lines reach the memo while the switch runs, node by node.
    auto lines = std::make_shared<JobOutbox<std::string>>(this, [this](std::vector<std::string>& batch) {
        for (const std::string& line : batch) AppendMemo(ToQ(line));
    });
    const ServiceAccessCode code = code_;
    jobs_.Start(
        WithoutMnemonic(btnSwitchToService->text()),
        [code, multi, first, last, lines](const DeviceJob& job) {
            ServiceRun run;
            // Without a range the only node is the one the job addresses.
            run.First = multi ? first : job.node;
            run.Last = multi ? last : job.node;
            // A node that did not switch: its line, and below it why.
            run.Tried = SwitchToService(
                job.bus, job.sdoTimeoutMs, code, run.First, run.Last,
                [&](int node, const SdoResult& access) {
                    lines->Push(ServiceModeLine(node, access.Ok()));
                    if (!access.Ok())
                        lines->Push(ServiceAccessFailureText(access, static_cast<uint8_t>(node)));
                },
                job.control);
            return run;
        },
        [this, lines](const ServiceRun& run) {
            lines->Flush();
            // The lines came while it ran: the driver's call that did not return goes below them.
            if (const QString cause = ErrorCause(); !cause.isEmpty()) AppendMemo(CauseSentence(cause));
            if (run.Tried < run.Last - run.First + 1) {
                const QString text = ToQ(ServiceCancelledText(run.First, run.Last, run.Tried));
                AppendMemo(text);
                jobs_.Note(text);
            }
        });
}

void DevelopmentPage::btnResetNodeClick() {
    jobs_.Require();
    // The reset reports nothing, also when the driver refuses the frame.
    jobs_.Start(
        WithoutMnemonic(btnResetNode->text()), [](const DeviceJob& job) { job.Sdo().ResetNode(); }, [] {});
}

void DevelopmentPage::btnODReadClick() {
    jobs_.Require();
    // Bad input stops the read before anything is sent.
    const ObjectAddress address = ParseObjectAddress(ToStd(edODIndex->text()), ToStd(edODSubindex->text()));
    jobs_.Start(
        QStringLiteral("Object Read"),
        [address](const DeviceJob& job) {
            return ObjectRead{job.node, job.Sdo().Read(address.Index, address.Subindex)};
        },
        [this](const ObjectRead& read) {
            if (!read.Result.Ok()) {
                const TransferErrorText error = ShowTransferErrorText(read.Result, read.Node);
                ShowMessage(error.Information ? MessageKind::Information : MessageKind::Error,
                            ToQ(WithAbortCodeOf(error.Text, read.Result)));
                return;
            }
            ReplaceMemo(ObjectReadLines(read.Result.Value, DecimalSeparator()));
        });
}
