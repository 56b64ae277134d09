#include "ui/j1939page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "app/texts.h"
#include "device/discovery.h"
#include "j1939/catalogue.h"
#include "j1939/fields.h"
#include "ui/appdialogs.h"
#include "ui/controls.h"
#include "ui/failuretext.h"
#include "ui/livepanel.h"
#include "ui/spinedit.h"
#include "util/errors.h"
#include "util/text.h"

namespace {

// Used twice: alone when a field fails its check before the job starts, and with the cause on the
// next line when the job itself raised an error.
const char* const kCheckValuesText = "Error! Please check values!";

// A spin edit for a field of the NAME or identifier, with the field's range.
SpinEdit* FieldEdit(J1939Field field, const char* name) {
    return Named(new SpinEdit(0, static_cast<int>(FieldInfo(field).Max), 0), name);
}

// A spin edit's text as a value to write: a decimal integer within the spin edit's range. Text that is no
// number is refused, not taken as the minimum.
int StrictValue(const SpinEdit* edit) {
    // toInt clears ok for an empty text too, so a field that ShowRead left blank after an
    // incomplete read raises an error instead of being written as 0.
    bool ok = false;
    const int value = edit->text().toInt(&ok, 10);
    if (!ok) throw eConvertError("'" + ToStd(edit->text()) + "' is not a valid integer value");
    // Checked against the limits of the edit itself, so callers can narrow the result. With a
    // maximum of 65535, a typed 70000 is refused here; a bare cast to 16 bits would turn it into
    // 4464.
    if (value < edit->minimum() || value > edit->maximum())
        throw eRangeError(ToStd(QStringLiteral("%1 is not in the range %2..%3")
                                    .arg(value)
                                    .arg(edit->minimum())
                                    .arg(edit->maximum())));
    return value;
}

// Where the edits of the NAME and identifier fields sit in their group's grid, in the order they are laid
// out (the arbitrary address capable check box has the NAME's first row to itself). The PDU format and
// specific have a line edit that only shows them.
// Each edit says in its tool tip what it sets; a spin edit adds its range.
struct FieldPlace {
    J1939Field Field;
    const char* Name; // the edit's object name
    int Row;
    int Column;
    const char* ToolTip;
};
constexpr FieldPlace kFieldPlaces[] = {
    {J1939Field::IndustryGroup, "SpinEditIndustryGroup", 1, 0, "The NAME's industry group, decimal"},
    {J1939Field::VehicleSystemInstance, "SpinEditVehicleSystemInstance", 1, 2,
     "The NAME's vehicle system instance, decimal"},
    {J1939Field::VehicleSystem, "SpinEditVehicleSystem", 2, 0, "The NAME's vehicle system, decimal"},
    {J1939Field::Function, "SpinEditFunction", 2, 2, "The NAME's function, decimal"},
    {J1939Field::FunctionInstance, "SpinEditFunctionInstance", 3, 0, "The NAME's function instance, decimal"},
    {J1939Field::ECUInstance, "SpinEditECUInstance", 3, 2, "The NAME's ECU instance, decimal"},
    {J1939Field::DataPage, "SpinEditDataPage", 0, 0,
     "Data page of the message's identifier, the extended data page bit above it, decimal"},
    {J1939Field::Priority, "SpinEditPriority", 0, 2, "Priority of the message's identifier, 0 the highest"},
    {J1939Field::PDUFormatSpecific, "edPDUFormatSpecific", 1, 0,
     "PDU format and specific of the message's identifier: four hexadecimal digits without prefix, shown "
     "only (they follow the PGN)"},
    {J1939Field::SourceAddress, "SpinEditSourceAddress", 1, 2,
     "The source address the transmitter sends from after its next start, decimal"},
};

// The number of a PGN or SPN list item: it must be a number in 0..65535.
uint16_t ItemNumber16(const QString& itemText) {
    const std::optional<int32_t> n = ItemNumber(ToStd(itemText));
    if (!n) throw eConvertError(ToStd(QStringLiteral("'%1' is not a valid integer value").arg(itemText)));
    // The item's number is a signed 32-bit value, so both ends are checked before the cast: 65536
    // would otherwise become 0 and -1 would become 65535.
    if (*n < 0 || *n > 0xFFFF)
        throw eRangeError(ToStd(QStringLiteral("%1 is not in the range 0..65535").arg(*n)));
    return static_cast<uint16_t>(*n);
}

// The last byte of the configuration block that each identity row before the revision is made of: a row
// shows only when the read got that far.
constexpr int kIdentityRowLastByte[kRowRevision] = {cfg::Name + 2, cfg::Name + 3, cfg::ProductCode + 3,
                                                    cfg::Unit, cfg::Year};

const char* const kWrittenAndVerifiedText = "Written and verified";

// The lines of a write that did not complete, each abort with its code; after a refused service access
// the line that says why.
QStringList WriteFailureLines(const WriteOutcome& outcome, uint8_t node) {
    // WithAbortCodes takes the report by value, so the codes and the replacement below go into a
    // copy and the outcome keeps its plain messages.
    WriteReport report = WithAbortCodes(outcome.Report);
    // The refused service access or range read that stopped it, named in the stop reason.
    for (const std::optional<SdoResult>* failure : {&outcome.AccessFailure, &outcome.RangeFailure}) {
        // Only an abort has a code to add; a failure that is absent or of another kind leaves the
        // stop reason as it is.
        if (!*failure || (*failure)->Result != TransferResult::Abort) continue;
        // The replacement depends on the stop reason containing this plain message word for word.
        // When it is not found, the reason is kept without the code, so a change to either wording
        // loses the code silently.
        const std::string plain = CheckTransferResult(**failure, node);
        const std::size_t at = report.StopReason.find(plain);
        if (at != std::string::npos)
            report.StopReason.replace(at, plain.size(), TransferFailureText(**failure, node));
    }
    QStringList lines;
    for (const std::string& line : ConfigWriteLines(report)) lines << ToQ(line);
    if (outcome.AccessFailure) lines << ToQ(ServiceAccessFailureText(*outcome.AccessFailure, node));
    return lines;
}

// What a J1939 Write job returns: nothing when a value error (eRangeError, eConvertError) was raised on the
// way; the read-back after a write that completed.
struct WriteJobResult {
    uint8_t Node = 0; // the node it wrote to
    std::optional<WriteOutcome> Outcome;
    std::optional<VerifyOutcome> Verify;
    std::string Error; // the value error that was raised
};

} // namespace

J1939Page::J1939Page(DeviceJobs& jobs, Clock& clock, QWidget* parent)
    : QWidget(parent), jobs_(jobs), clock_(clock) {
    setObjectName(QStringLiteral("TabSheetJ1939"));
    Build();
    ConnectHandlers();
    controls_.Add(btnFindDevice);
    controls_.Add(SpinEditSA, false); // display only
    controls_.Add(btnJ1939Read, false);
    controls_.Add(btnJ1939Write, false);
    connect(&jobs_, &DeviceJobs::busyChanged, this, [this](bool busy) { controls_.SetBusy(busy); });
    // The live panel lets go of a bus that goes away and goes on by itself on the one that takes its place.
    connect(&jobs_, &DeviceJobs::busChanged, this, [this](Bus* bus) {
        if (bus == nullptr)
            live_->BusGone();
        else
            live_->Resume(*bus);
    });
    // The live panel watches the transmitter that was read: not another node's.
    connect(&jobs_, &DeviceJobs::nodeChanged, this, [this] { live_->StopWatching(); });
}

// ---------------------------------------------------------------------------------------------------------
// Layout

// The groups share their column layout: label, field, label, field. Their labels line up in two columns
// across the groups, and so do the fields of the NAME and the identifier.
struct J1939Page::GroupColumns {
    std::vector<QLabel*> Left;
    std::vector<QLabel*> Right;
    std::vector<QGridLayout*> FieldGrids;

    static QGridLayout* Grid(QGroupBox* box) {
        auto* grid = new QGridLayout(box);
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(6);
        grid->setColumnStretch(4, 1);
        return grid;
    }
    void AddPair(QGridLayout* grid, int row, int column, J1939Field field, QWidget* edit) {
        QLabel* label = MakeLabel(QString::fromLatin1(FieldInfo(field).Label), edit);
        grid->addWidget(label, row, column);
        grid->addWidget(edit, row, column + 1, Qt::AlignLeft);
        if (column > 0) label->setContentsMargins(16, 0, 0, 0); // the gap between the two columns
        (column == 0 ? Left : Right).push_back(label);
    }
};

void J1939Page::Build() {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(6, 6, 6, 6);
    BuildDeviceArea(page);
    page->addSpacing(4);

    // Lower area: the configuration, shown after a read.
    ScrollBox1 = Named(new QScrollArea, "ScrollBox1");
    ScrollBox1->setWidgetResizable(true);
    ScrollBox1->setFrameShape(QFrame::NoFrame);
    // It takes the focus from the list view (and scrolls with the keys then), but Tab passes it.
    ScrollBox1->setFocusPolicy(Qt::ClickFocus);
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("ScrollBox1Content"));
    auto* lower = new QVBoxLayout(content);
    lower->setContentsMargins(0, 0, 0, 0);
    lower->setSpacing(8);
    lower->addWidget(BuildIdentityList());
    GroupColumns columns;
    BuildFieldGroups(lower, columns);
    lower->addWidget(BuildPgnGroup(columns));
    live_ = new LivePanel(clock_, content);
    lower->addWidget(live_);
    lower->addStretch(1);
    LineUpColumns(columns);

    ScrollBox1->setWidget(content);
    ScrollBox1->hide();
    page->addWidget(ScrollBox1, 1);
    page->addStretch(0);
}

void J1939Page::BuildDeviceArea(QVBoxLayout* page) {
    // The device buttons and the source address found; the maker's logo top right.
    btnFindDevice = Named(new QPushButton(QStringLiteral("&Find Device")), "btnFindDevice");
    btnFindDevice->setToolTip(
        QStringLiteral("Listen up to 5 s for a transmitter's address claim, then read its configuration"));
    btnJ1939Read = Named(new QPushButton(QStringLiteral("J1939 &Read")), "btnJ1939Read");
    btnJ1939Read->setToolTip(
        QStringLiteral("Read the J1939 configuration (object 20FF) and the identity of the addressed node"));
    btnJ1939Write = Named(new QPushButton(QStringLiteral("J1939 &Write")), "btnJ1939Write");
    btnJ1939Write->setToolTip(
        QStringLiteral("Write the configuration as shown to the transmitter and read it back to compare"));
    SpinEditSA = Named(new SpinEdit(0, kMaxSourceAddress, 0), "SpinEditSA");
    SetRangeToolTip(SpinEditSA,
                    QStringLiteral("The source address of the transmitter found, decimal; shown only"));
    Label12 = MakeLabel(QStringLiteral("Source Address"), SpinEditSA, "Label12");
    imgVexlor = Named(new QLabel, "imgVexlor");
    imgVexlor->setFixedSize(121, 44);
    imgVexlor->setAttribute(Qt::WA_TranslucentBackground);

    auto* upper = new QGridLayout;
    upper->setHorizontalSpacing(10);
    upper->addWidget(btnFindDevice, 0, 0);
    auto* sa = new QHBoxLayout;
    sa->setSpacing(6);
    sa->addSpacing(4);
    sa->addWidget(Label12);
    sa->addWidget(SpinEditSA);
    sa->addStretch(1);
    upper->addLayout(sa, 0, 1);
    upper->addWidget(btnJ1939Read, 1, 0);
    upper->addWidget(btnJ1939Write, 1, 1, Qt::AlignLeft);
    upper->setColumnStretch(2, 1);
    upper->addWidget(imgVexlor, 0, 3, 2, 1, Qt::AlignTop | Qt::AlignRight);
    page->addLayout(upper);
    // As wide as the widest caption in the page's font.
    const int buttonWidth = std::max({btnFindDevice->sizeHint().width(), btnJ1939Read->sizeHint().width(),
                                      btnJ1939Write->sizeHint().width(), 96});
    for (QPushButton* b : {btnFindDevice, btnJ1939Read, btnJ1939Write}) b->setFixedWidth(buttonWidth);
}

QTableWidget* J1939Page::BuildIdentityList() {
    ListView = Named(new QTableWidget(6, 2), "ListView");
    QFont listFont = font();
    listFont.setPointSize(10);
    ListView->setFont(listFont);
    ListView->horizontalHeader()->hide();
    ListView->verticalHeader()->hide();
    ListView->setShowGrid(true);
    ListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView->setFocusPolicy(Qt::ClickFocus);
    ListView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ListView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // 140 pixels, or wider when the captions need it with the font at hand.
    int captionWidth = 140;
    for (const char* caption : kIdentityCaptions)
        captionWidth = std::max(captionWidth,
                                QFontMetrics(listFont).horizontalAdvance(QString::fromLatin1(caption)) + 12);
    ListView->setColumnWidth(0, captionWidth);
    ListView->horizontalHeader()->setStretchLastSection(true);
    const int rowHeight = QFontMetrics(listFont).height() + 6;
    ListView->verticalHeader()->setDefaultSectionSize(rowHeight);
    ListView->verticalHeader()->setMinimumSectionSize(rowHeight);
    for (int r = 0; r < 6; ++r) {
        auto* caption =
            new QTableWidgetItem(QString::fromLatin1(kIdentityCaptions[static_cast<std::size_t>(r)]));
        caption->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        ListView->setItem(r, 0, caption);
    }
    ListView->setFixedHeight(6 * rowHeight + 2 * ListView->frameWidth() + 1);
    ListView->installEventFilter(this);
    return ListView;
}

void J1939Page::BuildFieldGroups(QVBoxLayout* lower, GroupColumns& columns) {
    // "J1939 Name" and "J1939 ID": an edit for each field, where its place says.
    auto* nameBox = Named(new QGroupBox(QStringLiteral("J1939 Name")), "GroupBoxJ1939_Name");
    QGridLayout* nameGrid = GroupColumns::Grid(nameBox);
    cbArbitraryAddressCapable =
        Named(new QCheckBox(u'&' + QString::fromLatin1(FieldInfo(J1939Field::ArbitraryAddressCapable).Label)),
              "cbArbitraryAddressCapable");
    cbArbitraryAddressCapable->setToolTip(QStringLiteral(
        "The NAME's bit 63: the transmitter may claim another source address when its own is taken"));
    nameGrid->addWidget(cbArbitraryAddressCapable, 0, 0, 1, 5);
    auto* idBox = Named(new QGroupBox(QStringLiteral("J1939 ID")), "GroupBoxJ1939_ID");
    QGridLayout* idGrid = GroupColumns::Grid(idBox);
    edPDUFormatSpecific = Named(new QLineEdit, "edPDUFormatSpecific");
    edPDUFormatSpecific->setEnabled(false);
    for (const FieldPlace& place : kFieldPlaces) {
        QWidget* edit = edPDUFormatSpecific;
        if (place.Field != J1939Field::PDUFormatSpecific) {
            SpinEdit* spin = FieldEdit(place.Field, place.Name);
            SetRangeToolTip(spin, QString::fromLatin1(place.ToolTip));
            fieldEdits_.push_back({place.Field, spin});
            edit = spin;
        } else {
            edPDUFormatSpecific->setToolTip(QString::fromLatin1(place.ToolTip));
        }
        columns.AddPair(FieldInfo(place.Field).InName ? nameGrid : idGrid, place.Row, place.Column,
                        place.Field, edit);
    }
    lower->addWidget(nameBox);
    lower->addWidget(idBox);
    columns.FieldGrids = {nameGrid, idGrid};
}

QGroupBox* J1939Page::BuildPgnGroup(GroupColumns& columns) {
    auto* pgnBox = Named(new QGroupBox(QStringLiteral("PGN/SPN")), "GroupBoxPGN");
    QGridLayout* pgnGrid = GroupColumns::Grid(pgnBox);
    ComboBoxPGN = Named(new QComboBox, "ComboBoxPGN");
    ComboBoxSPN = Named(new QComboBox, "ComboBoxSPN");
    for (QComboBox* c : {ComboBoxPGN, ComboBoxSPN}) {
        c->setEditable(false);
        c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        c->setMinimumContentsLength(20);
        c->setMaxVisibleItems(20);
    }
    ComboBoxPGN->setToolTip(QStringLiteral("The parameter group the transmitter sends, from the catalogue"));
    ComboBoxSPN->setToolTip(QStringLiteral("The pressure parameter of the chosen parameter group"));
    SpinEditTRR = Named(new SpinEdit(1, 65535, 100), "SpinEditTRR");
    SetRangeToolTip(SpinEditTRR, QStringLiteral("How often the transmitter sends the message, decimal"),
                    QStringLiteral("ms"));
    lblDefaultTRR = Named(new QLabel(QStringLiteral("lblDefaultTRR")), "lblDefaultTRR");
    QPalette red = lblDefaultTRR->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    lblDefaultTRR->setPalette(red);
    lblDefaultTRR->hide();
    QLabel* pgnLabel = MakeLabel(QStringLiteral("PGN"), ComboBoxPGN);
    QLabel* spnLabel = MakeLabel(QStringLiteral("SPN"), ComboBoxSPN);
    QLabel* trrLabel = MakeLabel(QStringLiteral("TRR [ms]"), SpinEditTRR);
    columns.Left.insert(columns.Left.end(), {pgnLabel, spnLabel, trrLabel});
    pgnGrid->addWidget(pgnLabel, 0, 0);
    pgnGrid->addWidget(ComboBoxPGN, 0, 1, 1, 4);
    pgnGrid->addWidget(spnLabel, 1, 0);
    pgnGrid->addWidget(ComboBoxSPN, 1, 1, 1, 4);
    pgnGrid->addWidget(trrLabel, 2, 0);
    auto* trr = new QHBoxLayout;
    trr->addWidget(SpinEditTRR);
    trr->addSpacing(8);
    trr->addWidget(lblDefaultTRR);
    trr->addStretch(1);
    pgnGrid->addLayout(trr, 2, 1, 1, 4);
    return pgnBox;
}

void J1939Page::LineUpColumns(const GroupColumns& columns) {
    const auto alignColumn = [](const std::vector<QLabel*>& labels) {
        int width = 0;
        for (QLabel* l : labels) width = std::max(width, l->sizeHint().width());
        for (QLabel* l : labels) l->setMinimumWidth(width);
    };
    alignColumn(columns.Left);
    alignColumn(columns.Right);
    int fieldWidth = 0;
    for (const FieldEditor& f : fieldEdits_) fieldWidth = std::max(fieldWidth, f.Edit->sizeHint().width());
    fieldWidth = std::max(fieldWidth,
                          edPDUFormatSpecific->fontMetrics().horizontalAdvance(QStringLiteral("FFFF")) + 16);
    edPDUFormatSpecific->setFixedWidth(fieldWidth);
    for (QGridLayout* g : columns.FieldGrids) g->setColumnMinimumWidth(1, fieldWidth);
}

void J1939Page::ConnectHandlers() {
    connect(btnFindDevice, &QPushButton::clicked, this, Guarded(this, &J1939Page::btnFindDeviceClick));
    connect(btnJ1939Read, &QPushButton::clicked, this, Guarded(this, &J1939Page::btnJ1939ReadClick));
    connect(btnJ1939Write, &QPushButton::clicked, this, Guarded(this, &J1939Page::btnJ1939WriteClick));
    // Drop-down lists: user picks only.
    connect(ComboBoxPGN, &QComboBox::activated, this, Guarded(this, &J1939Page::ComboBoxPGNChange));
    connect(ComboBoxSPN, &QComboBox::activated, this, Guarded(this, &J1939Page::ComboBoxSPNChange));
    connect(SpinEditSA, &SpinEdit::changed, this, Guarded(this, &J1939Page::SpinEditSAChange));
    connect(SpinEditTRR, &SpinEdit::changed, this, Guarded(this, &J1939Page::SpinEditTRRChange));
}

void J1939Page::SetLogo(const QPixmap& logo) {
    imgVexlor->setPixmap(logo);
}

void J1939Page::ClearListValues() {
    for (int r = 0; r < 6; ++r) SetListValue(r, QString());
}

// Adds one item per PGN group, with the text of the group's first row. ComboBoxPGNChange finds the
// catalogue rows again by this exact text, so both must build it with PgnItemText. The items are
// appended without clearing, so a second call would list them twice.
void J1939Page::FillPgnList() {
    for (const PgnGroup& group : PgnGroups())
        ComboBoxPGN->addItem(ToQ(PgnItemText(PgnSpnCatalogue[group.FirstRow])));
    ComboBoxPGN->setCurrentIndex(0);
}

void J1939Page::FocusFindDevice() {
    // Only when the button can take the focus: the page shown and no device job running.
    if (btnFindDevice->isEnabled() && btnFindDevice->isVisible())
        btnFindDevice->setFocus(Qt::ActiveWindowFocusReason);
}

bool J1939Page::eventFilter(QObject* watched, QEvent* event) {
    // The event is only observed: the base class's result is returned, so the table still handles
    // its own focus event.
    if (watched == ListView && event->type() == QEvent::FocusIn) RunGuarded([this] { ListViewEnter(); });
    return QWidget::eventFilter(watched, event);
}

void J1939Page::ListViewEnter() {
    // The table does not keep the focus: with the scroll area holding it, the arrow and page keys
    // scroll the configuration instead of moving a row selection.
    ScrollBox1->setFocus(Qt::OtherFocusReason);
}

void J1939Page::SetListValue(int row, const QString& text) {
    QTableWidgetItem* item = ListView->item(row, 1);
    // QTableWidget returns null for a cell that was never set, so the value item is created on
    // first use and then belongs to the table; later calls only change its text.
    if (!item) {
        item = new QTableWidgetItem;
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        ListView->setItem(row, 1, item);
    }
    item->setText(text);
}

// ---------------------------------------------------------------------------------------------------------
// Handlers

void J1939Page::ClearJ1939View() {
    live_->StopWatching();
    controls_.Allow(btnJ1939Read, false);
    controls_.Allow(btnJ1939Write, false);
    ScrollBox1->hide();
    cbArbitraryAddressCapable->setTristate(false);
    cbArbitraryAddressCapable->setChecked(false);
    for (const FieldEditor& f : fieldEdits_) f.Edit->setValue(0);
    edPDUFormatSpecific->clear();
}

void J1939Page::btnFindDeviceClick() {
    // Comes before the page is cleared, so that an error raised here leaves the shown
    // configuration in place.
    jobs_.Require();
    ClearJ1939View();
    // The job gets a copy of the window length, so its work function does not reach into the page.
    const uint32_t windowMs = discoveryMs_;
    jobs_.Start(
        QStringLiteral("Find Device"),
        [windowMs](const DeviceJob& job) {
            return DiscoverSourceAddress(job.bus, windowMs, false, job.control);
        },
        [this](const std::optional<uint8_t>& sourceAddress) { DeviceFound(sourceAddress); });
}

void J1939Page::DeviceFound(const std::optional<uint8_t>& sourceAddress) {
    // With no address found the page stays cleared, and J1939 Read and J1939 Write stay off.
    if (!sourceAddress) return;
    SpinEditSA->setValue(*sourceAddress);
    // A claim always addresses its own node, also when its source address was shown already (then the
    // spin edit does not change) and another page had set another node since.
    jobs_.SetNode(NodeIdOfSourceAddress(*sourceAddress));
    controls_.Allow(btnJ1939Read, true);
    // A successful find leads straight into a read, which clears the page a second time and starts
    // its own job.
    btnJ1939ReadClick();
}

void J1939Page::AddressTransmitter(int sourceAddress, int node) {
    jobs_.Require();
    ClearJ1939View();
    // A claimant is reached through its source address as shown; a node that only answered the scan by its
    // node id, which the same rule keeps to 7 bits.
    if (sourceAddress >= 0) {
        const auto shown = static_cast<uint8_t>(std::min<int>(sourceAddress, kMaxSourceAddress));
        SpinEditSA->setValue(shown);
        jobs_.SetNode(NodeIdOfSourceAddress(shown));
    } else {
        jobs_.SetNode(NodeIdOfSourceAddress(static_cast<uint8_t>(node)));
    }
    controls_.Allow(btnJ1939Read, true);
    jobs_.Note(QStringLiteral("Node %1 addressed: \"J1939 Read\" reads it").arg(jobs_.Node()));
}

void J1939Page::SpinEditSAChange() {
    jobs_.SetNode(NodeIdOfSourceAddress(static_cast<uint8_t>(SpinEditSA->value() & 0xFF)));
}

void J1939Page::btnJ1939ReadClick() {
    jobs_.Require();
    // Clearing also withdraws the read button's permission; the last function handed to Start
    // gives it back.
    ClearJ1939View();
    const ServiceAccessCode code = code_;
    jobs_.Start(
        QStringLiteral("J1939 Read"),
        [code](const DeviceJob& job) {
            // The node travels with the outcome, so ShowRead's messages name the node the job
            // worked on, even if another one has been addressed since.
            return std::make_pair(job.node, ReadConfiguration(job.Sdo(), code, job.control));
        },
        [this](const std::pair<uint8_t, ReadOutcome>& read) { ShowRead(read.second, read.first); },
        [this] { controls_.Allow(btnJ1939Read, true); });
}

void J1939Page::ShowRead(const ReadOutcome& read, uint8_t node) {
    if (read.Cancelled) return; // the page stays cleared
    if (!read.Unlocked) {
        const QString text = ToQ(GetText(kTextNoTransmitter));
        ShowMessage(MessageKind::Error,
                    read.AccessFailure
                        ? WithCauseLine(text, ServiceAccessFailureText(*read.AccessFailure, node))
                        : text);
        return;
    }
    // The failed transfers' messages, in the order they failed, each abort with its code.
    std::size_t failure = 0;
    const auto showFailure = [&] {
        if (failure < read.Failures.size())
            ShowMessage(MessageKind::Error, ToQ(TransferFailureText(read.Failures[failure++], node)));
    };
    if (!read.BlockError.empty()) showFailure();
    const bool complete = read.BlockComplete();
    ShowFields(read.Config, complete);
    ShowIdentity(read);
    if (!read.Revision && !read.RevisionError.empty()) showFailure();
    ShowPgnAndSpn(read.Config);
    for (std::size_t k = 0; k < read.RateErrors.size(); ++k) showFailure();
    ShowRate(read.Rate);

    ScrollBox1->show();
    // After a failed block read the page does not hold the device's configuration: writing it would
    // overwrite the configuration.
    controls_.Allow(btnJ1939Write, complete);
    // The message the transmitter sends, as configured; nothing to watch without the identifier's fields.
    sendingFrom_ = read.Config.SourceAddress;
    if (Bus* bus = jobs_.CurrentBus(); bus != nullptr && complete) {
        live_->Watch(*bus, read.Config, read.Rate, jobs_.Node(), true);
        MakeRoomForLivePanel();
    }
}

void J1939Page::ShowFields(const TransmitterConfig& c, bool complete) {
    // The NAME and the message's identifier come from a complete block only: after a failed block read their
    // fields stay empty rather than show zeros that were never read.
    if (complete)
        cbArbitraryAddressCapable->setChecked(c.ArbitraryAddressCapable);
    else
        cbArbitraryAddressCapable->setCheckState(Qt::PartiallyChecked);
    for (const FieldEditor& f : fieldEdits_) {
        if (complete)
            f.Edit->setValue(static_cast<int>(c.Field(f.Field)));
        else
            f.Edit->setText(QString());
    }
    edPDUFormatSpecific->setText(complete ? ToQ(HexText(c.Pgn, 4)) : QString());
}

void J1939Page::ShowIdentity(const ReadOutcome& read) {
    // The identity rows whose bytes were read; the revision's row when it was read.
    ReadOutcome decoded = read;
    decoded.Config = DecodeConfigBlock(read.Block, true);
    const std::vector<DisplayLine> identity = IdentityLines(decoded);
    for (int row = kRowIdentityNumber; row < kRowRevision; ++row)
        SetListValue(row, read.BytesRead > kIdentityRowLastByte[row]
                              ? ToQ(identity[static_cast<std::size_t>(row)].Value)
                              : QString());
    if (read.Revision) SetListValue(kRowRevision, ToQ(identity[kRowRevision].Value));
}

void J1939Page::ShowPgnAndSpn(const TransmitterConfig& c) {
    // The configured PGN and SPN in the lists, with the SPN's default rate.
    ComboBoxPGN->setCurrentIndex(-1);
    for (int i = 0; i < ComboBoxPGN->count(); ++i)
        if (ItemNumber(ToStd(ComboBoxPGN->itemText(i))) == static_cast<int32_t>(c.Pgn))
            ComboBoxPGN->setCurrentIndex(i);
    ComboBoxPGNChange();
    ComboBoxSPN->setCurrentIndex(-1);
    for (int i = 0; i < ComboBoxSPN->count(); ++i) {
        if (ItemNumber(ToStd(ComboBoxSPN->itemText(i))) != static_cast<int32_t>(c.Spn)) continue;
        ComboBoxSPN->setCurrentIndex(i);
        SpinEditTRR->setValue(LookupDefaultTrr(ItemNumber16(ComboBoxPGN->currentText()),
                                               ItemNumber16(ComboBoxSPN->currentText())));
    }
}

void J1939Page::ShowRate(const std::optional<uint16_t>& rate) {
    if (rate) {
        SpinEditTRR->setValue(*rate);
        // The default label follows its one rule, whether or not the rate changed the shown value.
        SpinEditTRRChange();
    } else {
        // A rate that was not read is not shown: a write must not send the default as if it were read.
        SpinEditTRR->setText(QString());
        lblDefaultTRR->hide();
    }
}

void J1939Page::MakeRoomForLivePanel() {
    // Once: the window grows so that the live panel shows below the configuration without scrolling, as far
    // as the screen has room; after that the user's size stands.
    QWidget* w = window();
    if (grown_ || w == this || !w->isVisible() || w->isMaximized() || w->isFullScreen()) return;
    // Set before the height is worked out, so a read that needs no extra room uses up the one
    // chance too. A hidden, maximised or full-screen window returns earlier and keeps it for a
    // later read.
    grown_ = true;
    ScrollBox1->widget()->adjustSize();
    const int missing = ScrollBox1->widget()->sizeHint().height() - ScrollBox1->viewport()->height();
    const QScreen* screen = w->screen();
    if (missing <= 0 || screen == nullptr) return;
    const QRect room = screen->availableGeometry();
    const int frame = w->frameGeometry().height() - w->height();
    // Grows by what is missing, limited to the screen without the window frame. A window of 700
    // that lacks 300 would need 1000; on 1000 available pixels with a frame of 30 it gets 970.
    const int height = std::min(w->height() + missing, room.height() - frame);
    if (height <= w->height()) return;
    w->resize(w->width(), height);
    // Growing happens downwards, so a window low on the screen is moved up until it fits; the
    // limit at the top keeps its title bar in reach.
    if (w->frameGeometry().bottom() > room.bottom())
        w->move(w->x(), std::max(room.top(), room.bottom() - w->frameGeometry().height()));
}

// Rebuilds the SPN list from the catalogue rows whose PGN text equals the selected one, picks the
// first and passes on to ComboBoxSPNChange, so the rate follows as well. With no PGN selected no
// row matches, and the SPN list ends up empty.
void J1939Page::ComboBoxPGNChange() {
    ComboBoxSPN->clear();
    const QString pgnText = ComboBoxPGN->currentText();
    for (const tPgnSpnEntry& row : PgnSpnCatalogue)
        if (ToQ(PgnItemText(row)) == pgnText) ComboBoxSPN->addItem(ToQ(SpnItemText(row)));
    ComboBoxSPN->setCurrentIndex(ComboBoxSPN->count() > 0 ? 0 : -1);
    ComboBoxSPNChange();
}

// Puts the catalogue rate of the first row with this SPN text into the rate field, replacing what
// was typed there. When no row matches, the rate stays as it is.
void J1939Page::ComboBoxSPNChange() {
    const QString spnText = ComboBoxSPN->currentText();
    for (const tPgnSpnEntry& row : PgnSpnCatalogue) {
        if (ToQ(SpnItemText(row)) == spnText) {
            SpinEditTRR->setValue(row.DefaultTrr);
            break;
        }
    }
}

void J1939Page::SpinEditTRRChange() {
    // The label is shown exactly when the rate differs from the catalogue default of the selected pair.
    const std::optional<int32_t> spn = ItemNumber(ToStd(ComboBoxSPN->currentText()));
    const std::optional<int32_t> pgn = ItemNumber(ToStd(ComboBoxPGN->currentText()));
    // The same limits as in ItemNumber16, but without raising: here an empty selection is a normal
    // state and not an input error.
    if (!spn || !pgn || *spn < 0 || *spn > 0xFFFF || *pgn < 0 || *pgn > 0xFFFF) {
        // No pair selected (a transmitter outside the catalogue): there is no default to show.
        lblDefaultTRR->hide();
        return;
    }
    const int defaultTrr = LookupDefaultTrr(static_cast<uint16_t>(*pgn), static_cast<uint16_t>(*spn));
    // With a default of 100, a rate of 100 hides the label and a rate of 250 shows "Default:
    // 100ms".
    const bool differs = defaultTrr != SpinEditTRR->value();
    lblDefaultTRR->setVisible(differs);
    if (differs) lblDefaultTRR->setText(QStringLiteral("Default: %1ms").arg(defaultTrr));
}

TransmitterConfig J1939Page::RequestedConfig() const {
    TransmitterConfig req;
    req.ArbitraryAddressCapable = cbArbitraryAddressCapable->isChecked();
    for (const FieldEditor& f : fieldEdits_)
        req.SetField(f.Field, static_cast<uint64_t>(StrictValue(f.Edit)));
    req.Pgn = ItemNumber16(ComboBoxPGN->currentText());
    req.Spn = ItemNumber16(ComboBoxSPN->currentText());
    req.Trr = static_cast<uint16_t>(StrictValue(SpinEditTRR));
    return req;
}

void J1939Page::btnJ1939WriteClick() {
    jobs_.Require();
    TransmitterConfig req;
    try {
        req = RequestedConfig();
    } catch (const eConvertError&) {
        ShowMessage(MessageKind::Plain, QString::fromLatin1(kCheckValuesText));
        return;
    } catch (const eRangeError&) {
        ShowMessage(MessageKind::Plain, QString::fromLatin1(kCheckValuesText));
        return;
    }
    const ServiceAccessCode code = code_;
    jobs_.Start(
        QStringLiteral("J1939 Write"),
        [code, req](const DeviceJob& job) {
            WriteJobResult result;
            result.Node = job.node;
            try {
                const SdoClient sdo = job.Sdo();
                result.Outcome = WriteConfiguration(sdo, code, req, job.control);
                // Every value the device confirmed is read back and compared.
                if (result.Outcome->Ok())
                    result.Verify = VerifyWrite(sdo, result.Outcome->Report, job.control);
            } catch (const eRangeError& e) {
                // A value out of its range is reported as a bad value, with what was raised; any other error
                // goes to the application's error display with its own text.
                result.Error = e.what();
            } catch (const eConvertError& e) {
                result.Error = e.what();
            }
            return result;
        },
        [this, req](const WriteJobResult& result) {
            if (!result.Outcome) {
                ShowMessage(MessageKind::Plain,
                            QString::fromLatin1(kCheckValuesText) + u'\n' + ToQ(result.Error));
                return;
            }
            const WriteOutcome& outcome = *result.Outcome;
            if (!outcome.Ok()) {
                ShowMessage(outcome.Report.Cancelled ? MessageKind::Information : MessageKind::Error,
                            WriteFailureLines(outcome, result.Node).join(QLatin1Char('\n')));
                return;
            }
            if (!result.Verify) return;
            const VerifyOutcome& verify = *result.Verify;
            if (verify.Cancelled) {
                jobs_.Note(QStringLiteral("Written; the read-back was cancelled after %1 of %2 subindices")
                               .arg(verify.Checked)
                               .arg(outcome.Report.Steps.size()));
                return;
            }
            const QStringList problems = ReadBackLines(verify, VerifyFailureText, "subindices", MismatchText);
            if (!problems.isEmpty()) {
                ShowMessage(MessageKind::Error, problems.join(QLatin1Char('\n')));
                return;
            }
            jobs_.Note(QString::fromLatin1(kWrittenAndVerifiedText));
            // The new message as it arrives; the transmitter keeps its source address until it restarts.
            TransmitterConfig sent = req;
            sent.SourceAddress = sendingFrom_;
            if (Bus* bus = jobs_.CurrentBus()) live_->Watch(*bus, sent, req.Trr, jobs_.Node(), false);
        });
}
