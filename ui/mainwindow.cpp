#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDate>
#include <QFile>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "app/texts.h"
#include "can/driver.h"
#include "device/devtools.h"
#include "device/discovery.h"
#include "device/transmitter.h"
#include "j1939/catalogue.h"
#include "j1939/decoders.h"
#include "ui/aboutbox.h"
#include "ui/appdialogs.h"
#include "ui/spinedit.h"
#include "util/text.h"

namespace {

const char* const kInitErrorText = "Fehler beim der Initialisierung der Hardware";
const char* const kAdapterNotOpenText = "The CAN adapter is not open";
const char* const kCheckValuesText = "Error! Please check values!";
const char* const kSavePreset = "0 EEPROM.mch";
const char* const kOpenFilter =
    "EDS-Dateien (*.eds)|*.eds|EEPROM-Inhalt (*.mch)|*.mch|Firmware (*.hex)|*.hex";
constexpr int kOpenFilterIndex = 2; // 1-based: "EEPROM-Inhalt (*.mch)"

const char* const kListCaptions[6] = {"Identity Number", "Manufacturer Code",   "Product Code",
                                      "Pressure Range",  "Date of Manufacture", "Firmware Revision"};

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}
std::string S(const QString& text) {
    return text.toStdString();
}

// "Description|pattern|Description|pattern" as the file dialogs' filter list.
QStringList DialogFilters(const QString& pairs) {
    const QStringList parts = pairs.split(u'|');
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString& description = parts[i];
        QString pattern = parts[i + 1];
        pattern.replace(u';', u' ');
        filters << (description.contains(u'(') ? description
                                               : description + QStringLiteral(" (") + pattern + u')');
    }
    return filters;
}

// A spin edit's value as a byte field; a typed value outside the spin edit's range is a range error.
uint8_t FieldValue(const SpinEdit* edit) {
    const int v = edit->value();
    if (v < edit->minimum() || v > edit->maximum() || v > 0xFF)
        throw eRangeError(S(QStringLiteral("%1 is not in the range %2..%3")
                                .arg(v)
                                .arg(edit->minimum())
                                .arg(edit->maximum())));
    return static_cast<uint8_t>(v);
}

// The number of a PGN or SPN list item: it must be a number in 0..65535.
uint16_t ItemNumber16(const QString& itemText) {
    const std::optional<int32_t> n = ItemNumber(S(itemText));
    if (!n) throw eConvertError(S(QStringLiteral("'%1' is not a valid integer value").arg(itemText)));
    if (*n < 0 || *n > 0xFFFF)
        throw eRangeError(S(QStringLiteral("%1 is not in the range 0..65535").arg(*n)));
    return static_cast<uint16_t>(*n);
}

QLabel* MakeLabel(const QString& text, QWidget* buddy, const char* name = nullptr) {
    auto* label = new QLabel(text);
    if (name) label->setObjectName(QString::fromLatin1(name));
    label->setBuddy(buddy);
    return label;
}

template <class W> W* Named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

} // namespace

// While a device loop lets the window handle messages, the window must not go away under it: a close is
// remembered and carried out when the last loop has ended.
class BusyScope {
public:
    explicit BusyScope(TForm1* form) : form_(form) { ++form_->FBusy; }
    ~BusyScope() {
        if (--form_->FBusy == 0 && form_->FCloseRequested) {
            form_->FCloseRequested = false;
            QTimer::singleShot(0, form_, &QWidget::close);
        }
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    TForm1* form_;
};

void ClickPanel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), FServiceAccessCode(kDefaultServiceAccessCode) {
    setObjectName(QStringLiteral("Form1"));
    QFont base(QStringLiteral("Tahoma"), 8);
    base.setStyleHint(QFont::SansSerif);
    setFont(base);

    BuildMenu();
    PanelJ1939 = Named(new QWidget, "PanelJ1939");
    auto* panelLayout = new QVBoxLayout(PanelJ1939);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    PageControl1 = Named(new QTabWidget, "PageControl1");
    panelLayout->addWidget(PageControl1);
    PageControl1->addTab(BuildJ1939Page(), QStringLiteral("J1939"));
    PageControl1->addTab(BuildDevelopmentPage(), QStringLiteral("Entwicklung"));
    PageControl1->addTab(BuildEepromPage(), QStringLiteral("EEPROM"));
    PageControl1->setCurrentIndex(0);
    setCentralWidget(PanelJ1939);

    resize(541, 703);
    if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());

    ConnectHandlers();
    FormCreate();
}

TForm1::~TForm1() {
    FormDestroy();
}

// ---------------------------------------------------------------------------------------------------------
// Layout

void TForm1::BuildMenu() {
    ActionInfo = Named(new QAction(QStringLiteral("Info ..."), this), "ActionInfo");
    ActionInfo->setProperty("category", QStringLiteral("?"));
    QMenu* help = menuBar()->addMenu(QStringLiteral("?"));
    help->setObjectName(QStringLiteral("MenuHelp"));
    QAction* entry = help->addAction(QStringLiteral("&Info ..."));
    entry->setObjectName(QStringLiteral("MenuInfo"));
    connect(entry, &QAction::triggered, ActionInfo, &QAction::trigger);
}

QWidget* TForm1::BuildJ1939Page() {
    // Parented at once, so that every control measures itself in the window's font.
    TabSheetJ1939 = Named(new QWidget(this), "TabSheetJ1939");
    auto* page = new QVBoxLayout(TabSheetJ1939);
    page->setContentsMargins(6, 6, 6, 6);

    // Upper area: the device buttons and the source address found; the maker's logo top right.
    btnFindDevice = Named(new QPushButton(QStringLiteral("Find Device")), "btnFindDevice");
    btnJ1939Read = Named(new QPushButton(QStringLiteral("J1939 Read")), "btnJ1939Read");
    btnJ1939Write = Named(new QPushButton(QStringLiteral("J1939 Write")), "btnJ1939Write");
    SpinEditSA = Named(new SpinEdit(0, 253, 0), "SpinEditSA");
    Label12 = MakeLabel(QStringLiteral("Source Address"), SpinEditSA, "Label12");
    imgVexlor = Named(new QLabel, "imgVexlor");
    imgVexlor->setFixedSize(121, 44);
    imgVexlor->setAttribute(Qt::WA_TranslucentBackground);
    SpinEditSA->setEnabled(false);
    btnJ1939Read->setEnabled(false);
    btnJ1939Write->setEnabled(false);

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
    const int buttonWidth = std::max({btnFindDevice->sizeHint().width(), btnJ1939Read->sizeHint().width(),
                                      btnJ1939Write->sizeHint().width(), 96});
    for (QPushButton* b : {btnFindDevice, btnJ1939Read, btnJ1939Write}) b->setFixedWidth(buttonWidth);
    page->addSpacing(4);

    // Lower area: the configuration, shown after a read.
    ScrollBox1 = Named(new QScrollArea, "ScrollBox1");
    ScrollBox1->setWidgetResizable(true);
    ScrollBox1->setFrameShape(QFrame::NoFrame);
    ScrollBox1->setFocusPolicy(Qt::StrongFocus);
    auto* content = new QWidget(TabSheetJ1939);
    content->setObjectName(QStringLiteral("ScrollBox1Content"));
    auto* lower = new QVBoxLayout(content);
    lower->setContentsMargins(0, 0, 0, 0);
    lower->setSpacing(8);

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
    for (const char* caption : kListCaptions)
        captionWidth = std::max(captionWidth,
                                QFontMetrics(listFont).horizontalAdvance(QString::fromLatin1(caption)) + 12);
    ListView->setColumnWidth(0, captionWidth);
    ListView->horizontalHeader()->setStretchLastSection(true);
    const int rowHeight = QFontMetrics(listFont).height() + 6;
    ListView->verticalHeader()->setDefaultSectionSize(rowHeight);
    ListView->verticalHeader()->setMinimumSectionSize(rowHeight);
    for (int r = 0; r < 6; ++r) {
        auto* caption = new QTableWidgetItem(QString::fromLatin1(kListCaptions[r]));
        caption->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        ListView->setItem(r, 0, caption);
    }
    ListView->setFixedHeight(6 * rowHeight + 2 * ListView->frameWidth() + 1);
    ListView->installEventFilter(this);
    lower->addWidget(ListView);

    // The groups share their column layout: label, field, label, field.
    const auto makeGrid = [](QGroupBox* box) {
        auto* grid = new QGridLayout(box);
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(6);
        grid->setColumnStretch(4, 1);
        return grid;
    };
    std::vector<QLabel*> leftLabels;
    std::vector<QLabel*> rightLabels;
    const auto addPair = [&](QGridLayout* grid, int row, int column, const QString& text, QWidget* field) {
        QLabel* label = MakeLabel(text, field);
        grid->addWidget(label, row, column);
        grid->addWidget(field, row, column + 1, Qt::AlignLeft);
        if (column > 0) label->setContentsMargins(16, 0, 0, 0); // the gap between the two columns
        (column == 0 ? leftLabels : rightLabels).push_back(label);
    };

    auto* nameBox = Named(new QGroupBox(QStringLiteral("J1939 Name")), "GroupBoxJ1939_Name");
    QGridLayout* nameGrid = makeGrid(nameBox);
    cbArbitraryAddressCapable =
        Named(new QCheckBox(QStringLiteral("Arbitrary Address Capable")), "cbArbitraryAddressCapable");
    SpinEditIndustryGroup = Named(new SpinEdit(0, 7, 0), "SpinEditIndustryGroup");
    SpinEditVehicleSystemInstance = Named(new SpinEdit(0, 15, 0), "SpinEditVehicleSystemInstance");
    SpinEditVehicleSystem = Named(new SpinEdit(0, 127, 0), "SpinEditVehicleSystem");
    SpinEditFunction = Named(new SpinEdit(0, 255, 0), "SpinEditFunction");
    SpinEditFunctionInstance = Named(new SpinEdit(0, 31, 0), "SpinEditFunctionInstance");
    SpinEditECUInstance = Named(new SpinEdit(0, 7, 0), "SpinEditECUInstance");
    nameGrid->addWidget(cbArbitraryAddressCapable, 0, 0, 1, 5);
    addPair(nameGrid, 1, 0, QStringLiteral("Industry Group"), SpinEditIndustryGroup);
    addPair(nameGrid, 1, 2, QStringLiteral("Vehicle System Instance"), SpinEditVehicleSystemInstance);
    addPair(nameGrid, 2, 0, QStringLiteral("Vehicle System"), SpinEditVehicleSystem);
    addPair(nameGrid, 2, 2, QStringLiteral("Function"), SpinEditFunction);
    addPair(nameGrid, 3, 0, QStringLiteral("Function Instance"), SpinEditFunctionInstance);
    addPair(nameGrid, 3, 2, QStringLiteral("ECU Instance"), SpinEditECUInstance);
    lower->addWidget(nameBox);

    auto* idBox = Named(new QGroupBox(QStringLiteral("J1939 ID")), "GroupBoxJ1939_ID");
    QGridLayout* idGrid = makeGrid(idBox);
    SpinEditDataPage = Named(new SpinEdit(0, 3, 0), "SpinEditDataPage");
    SpinEditPriority = Named(new SpinEdit(0, 7, 0), "SpinEditPriority");
    edPDUFormatSpecific = Named(new QLineEdit, "edPDUFormatSpecific");
    edPDUFormatSpecific->setEnabled(false);
    SpinEditSourceAddress = Named(new SpinEdit(0, 253, 0), "SpinEditSourceAddress");
    addPair(idGrid, 0, 0, QStringLiteral("Data Page"), SpinEditDataPage);
    addPair(idGrid, 0, 2, QStringLiteral("Priority"), SpinEditPriority);
    addPair(idGrid, 1, 0, QStringLiteral("PF / PS (hex)"), edPDUFormatSpecific);
    addPair(idGrid, 1, 2, QStringLiteral("Source Address"), SpinEditSourceAddress);
    lower->addWidget(idBox);

    auto* pgnBox = Named(new QGroupBox(QStringLiteral("PGN/SPN")), "GroupBoxPGN");
    QGridLayout* pgnGrid = makeGrid(pgnBox);
    ComboBoxPGN = Named(new QComboBox, "ComboBoxPGN");
    ComboBoxSPN = Named(new QComboBox, "ComboBoxSPN");
    for (QComboBox* c : {ComboBoxPGN, ComboBoxSPN}) {
        c->setEditable(false);
        c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        c->setMinimumContentsLength(20);
        c->setMaxVisibleItems(20);
    }
    SpinEditTRR = Named(new SpinEdit(1, 65535, 100), "SpinEditTRR");
    lblDefaultTRR = Named(new QLabel(QStringLiteral("lblDefaultTRR")), "lblDefaultTRR");
    QPalette red = lblDefaultTRR->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    lblDefaultTRR->setPalette(red);
    lblDefaultTRR->hide();
    QLabel* pgnLabel = MakeLabel(QStringLiteral("PGN"), ComboBoxPGN);
    QLabel* spnLabel = MakeLabel(QStringLiteral("SPN"), ComboBoxSPN);
    QLabel* trrLabel = MakeLabel(QStringLiteral("TRR [ms]"), SpinEditTRR);
    leftLabels.insert(leftLabels.end(), {pgnLabel, spnLabel, trrLabel});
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
    lower->addWidget(pgnBox);
    lower->addStretch(1);

    // Line the columns of the three groups up.
    const auto alignColumn = [](const std::vector<QLabel*>& labels) {
        int width = 0;
        for (QLabel* l : labels) width = std::max(width, l->sizeHint().width());
        for (QLabel* l : labels) l->setMinimumWidth(width);
    };
    alignColumn(leftLabels);
    alignColumn(rightLabels);
    int fieldWidth = 0;
    for (SpinEdit* e : {SpinEditIndustryGroup, SpinEditVehicleSystem, SpinEditFunctionInstance,
                        SpinEditDataPage, SpinEditVehicleSystemInstance, SpinEditFunction,
                        SpinEditECUInstance, SpinEditPriority, SpinEditSourceAddress})
        fieldWidth = std::max(fieldWidth, e->sizeHint().width());
    fieldWidth = std::max(fieldWidth,
                          edPDUFormatSpecific->fontMetrics().horizontalAdvance(QStringLiteral("FFFF")) + 16);
    edPDUFormatSpecific->setFixedWidth(fieldWidth);
    for (QGridLayout* g : {nameGrid, idGrid}) g->setColumnMinimumWidth(1, fieldWidth);

    ScrollBox1->setWidget(content);
    ScrollBox1->hide();
    page->addWidget(ScrollBox1, 1);
    page->addStretch(0);
    return TabSheetJ1939;
}

QWidget* TForm1::BuildDevelopmentPage() {
    TabSheetEntwicklung = Named(new QWidget(this), "TabSheetEntwicklung");
    auto* page = new QGridLayout(TabSheetEntwicklung);
    page->setContentsMargins(6, 6, 6, 6);
    page->setSpacing(6);

    auto* claimBox = Named(new QGroupBox(QStringLiteral("Address Claiming")), "GroupBoxAddressClaiming");
    auto* claim = new QGridLayout(claimBox);
    claim->setVerticalSpacing(6);
    edOtherId = Named(new QLineEdit(QStringLiteral("18EEFF")), "edOtherId");
    edOtherSourceAddress = Named(new QLineEdit(QStringLiteral("80")), "edOtherSourceAddress");
    edOtherName = Named(new QLineEdit(QStringLiteral("123456789ABCDEF0")), "edOtherName");
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::TypeWriter);
    mono.setPointSize(font().pointSize() + 1);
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
        Named(new QPushButton(QStringLiteral("Send AddressClaim")), "btnSendOtherAddressClaim");
    btnRequestForAddressClaimed =
        Named(new QPushButton(QStringLiteral("Req. Address Claimed")), "btnRequestForAddressClaimed");
    btnDecodeID = Named(new QPushButton(QStringLiteral("Decode ID")), "btnDecodeID");
    btnDecodeName = Named(new QPushButton(QStringLiteral("Decode Name")), "btnDecodeName");
    auto* claimButtons = new QGridLayout;
    claimButtons->addWidget(btnSendOtherAddressClaim, 0, 0);
    claimButtons->addWidget(btnRequestForAddressClaimed, 0, 1);
    claimButtons->addWidget(btnDecodeID, 1, 0);
    claimButtons->addWidget(btnDecodeName, 1, 1);
    claim->addLayout(claimButtons, 3, 0, 1, 2);
    claim->setRowStretch(4, 1);

    auto* serviceBox = Named(new QGroupBox(QStringLiteral("Switch Service")), "gbService");
    auto* service = new QGridLayout(serviceBox);
    btnSwitchToService = Named(new QPushButton(QStringLiteral("Switch To Service")), "btnSwitchToService");
    CheckBoxSwitchMulti = Named(new QCheckBox(QStringLiteral("mehrere Geräte")), "CheckBoxSwitchMulti");
    SpinEditSwitchServiceVon = Named(new SpinEdit(0, 255, 0), "SpinEditSwitchServiceVon");
    SpinEditSwitchServiceBis = Named(new SpinEdit(0, 255, 0), "SpinEditSwitchServiceBis");
    SpinEditSwitchServiceVon->setEnabled(false);
    SpinEditSwitchServiceBis->setEnabled(false);
    service->addWidget(btnSwitchToService, 0, 0, 1, 2);
    service->addWidget(CheckBoxSwitchMulti, 0, 2, 1, 2);
    service->addWidget(MakeLabel(QStringLiteral("von"), SpinEditSwitchServiceVon), 1, 0, Qt::AlignRight);
    service->addWidget(SpinEditSwitchServiceVon, 1, 1);
    service->addWidget(MakeLabel(QStringLiteral("bis"), SpinEditSwitchServiceBis), 1, 2, Qt::AlignRight);
    service->addWidget(SpinEditSwitchServiceBis, 1, 3);
    service->setColumnStretch(4, 1);

    auto* nmtBox = Named(new QGroupBox(QStringLiteral("NMT")), "gbNMT");
    auto* nmt = new QHBoxLayout(nmtBox);
    btnResetNode = Named(new QPushButton(QStringLiteral("Reset Node")), "btnResetNode");
    nmt->addWidget(btnResetNode);
    nmt->addStretch(1);

    auto* odBox = Named(new QGroupBox(QStringLiteral("Objektverzeichnis")), "GroupBoxObjektverzeichnis");
    auto* od = new QHBoxLayout(odBox);
    edODIndex = Named(new QLineEdit(QStringLiteral("2080")), "edODIndex");
    edODSubindex = Named(new QLineEdit(QStringLiteral("0")), "edODSubindex");
    edODIndex->setToolTip(QStringLiteral("Index (hex)"));
    edODSubindex->setToolTip(QStringLiteral("Subindex (hex)"));
    edODIndex->setFont(mono);
    edODSubindex->setFont(mono);
    edODIndex->setFixedWidth(QFontMetrics(mono).horizontalAdvance(QStringLiteral("0000WW")));
    edODSubindex->setFixedWidth(QFontMetrics(mono).horizontalAdvance(QStringLiteral("00WW")));
    btnODRead = Named(new QPushButton(QStringLiteral("Read")), "btnODRead");
    od->addWidget(edODIndex);
    od->addWidget(edODSubindex);
    od->addWidget(btnODRead);
    od->addStretch(1);

    auto* right = new QVBoxLayout;
    right->addWidget(serviceBox);
    right->addWidget(nmtBox);
    right->addWidget(odBox);
    right->addStretch(1);

    Memo1 = Named(new QPlainTextEdit, "Memo1");
    QFont memoFont(QStringLiteral("Courier New"));
    memoFont.setStyleHint(QFont::TypeWriter);
    memoFont.setPointSize(9);
    Memo1->setFont(memoFont);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setPlainText(QStringLiteral("Memo1"));

    page->addWidget(claimBox, 0, 0);
    page->addLayout(right, 0, 1);
    page->addWidget(Memo1, 1, 0, 1, 2);
    page->setRowStretch(1, 1);
    page->setColumnStretch(0, 1);
    page->setColumnStretch(1, 1);
    return TabSheetEntwicklung;
}

QWidget* TForm1::BuildEepromPage() {
    TabSheetEEPROM = Named(new QWidget(this), "TabSheetEEPROM");
    auto* page = new QVBoxLayout(TabSheetEEPROM);
    page->setContentsMargins(6, 6, 6, 6);

    PanelEEPROM_Toolbar = Named(new QFrame(TabSheetEEPROM), "PanelEEPROM_Toolbar");
    PanelEEPROM_Toolbar->setFrameShape(QFrame::StyledPanel);
    auto* bar = new QHBoxLayout(PanelEEPROM_Toolbar);
    bar->setContentsMargins(6, 4, 6, 4);
    SpinEditNodeID = Named(new SpinEdit(0, 255, 0), "SpinEditNodeID");
    LabelNodeID = MakeLabel(QStringLiteral("NodeID"), SpinEditNodeID, "LabelNodeID");
    btnEERead = Named(new QPushButton(QStringLiteral("Read")), "btnEERead");
    btnEEWrite = Named(new QPushButton(QStringLiteral("Write")), "btnEEWrite");
    btnEELoad = Named(new QPushButton(QStringLiteral("Load")), "btnEELoad");
    btnEESave = Named(new QPushButton(QStringLiteral("Save")), "btnEESave");
    // Wide enough for the progress caption "255/255".
    const int width = std::max(fontMetrics().horizontalAdvance(QStringLiteral("255/255")) + 24, 72);
    bar->addWidget(LabelNodeID);
    bar->addWidget(SpinEditNodeID);
    bar->addSpacing(12);
    for (QPushButton* b : {btnEERead, btnEEWrite, btnEELoad, btnEESave}) {
        b->setFixedWidth(width);
        bar->addWidget(b);
    }
    bar->addStretch(1);
    page->addWidget(PanelEEPROM_Toolbar);

    StringGridEEPROM = Named(new QTableWidget(16, 16), "StringGridEEPROM");
    auto* prototype = new QTableWidgetItem;
    prototype->setTextAlignment(Qt::AlignCenter);
    StringGridEEPROM->setItemPrototype(prototype);
    QFont gridFont(QStringLiteral("Courier New"));
    gridFont.setStyleHint(QFont::TypeWriter);
    gridFont.setPointSize(9);
    StringGridEEPROM->setFont(gridFont);
    const QFontMetrics fm(gridFont);
    const int cellWidth = std::max(22, fm.horizontalAdvance(QStringLiteral("WWW")) + 4);
    const int cellHeight = std::max(18, fm.height() + 4);
    StringGridEEPROM->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    StringGridEEPROM->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    StringGridEEPROM->horizontalHeader()->setDefaultSectionSize(cellWidth);
    StringGridEEPROM->horizontalHeader()->setMinimumSectionSize(cellWidth);
    StringGridEEPROM->verticalHeader()->setDefaultSectionSize(cellHeight);
    StringGridEEPROM->verticalHeader()->setMinimumSectionSize(cellHeight);
    StringGridEEPROM->verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
    StringGridEEPROM->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    StringGridEEPROM->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    StringGridEEPROM->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGridEEPROM->setEditTriggers(QAbstractItemView::AllEditTriggers);
    QPalette white = StringGridEEPROM->palette();
    white.setColor(QPalette::Base, Qt::white);
    white.setColor(QPalette::Text, Qt::black);
    StringGridEEPROM->setPalette(white);
    // Headers are written at start-up; until then they stay empty.
    QStringList blanks;
    for (int i = 0; i < 16; ++i) blanks << QString();
    StringGridEEPROM->setHorizontalHeaderLabels(blanks);
    StringGridEEPROM->setVerticalHeaderLabels(blanks);
    StringGridEEPROM->verticalHeader()->setMinimumWidth(fm.horizontalAdvance(QStringLiteral("FxW")) + 6);
    const int gridWidth = StringGridEEPROM->verticalHeader()->minimumWidth() + 16 * cellWidth +
                          2 * StringGridEEPROM->frameWidth() + 2;
    const int gridHeight = StringGridEEPROM->horizontalHeader()->sizeHint().height() + 16 * cellHeight +
                           2 * StringGridEEPROM->frameWidth() + 2;
    StringGridEEPROM->setFixedSize(gridWidth, gridHeight);
    page->addWidget(StringGridEEPROM, 0, Qt::AlignLeft);

    PanelEE_CRC = Named(new ClickPanel(QStringLiteral(" CRC")), "PanelEE_CRC");
    PanelEE_CRC->setFrameShape(QFrame::Panel);
    PanelEE_CRC->setFrameShadow(QFrame::Sunken);
    PanelEE_CRC->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    PanelEE_CRC->setMargin(4);
    PanelEE_CRC->setFixedWidth(gridWidth);
    PanelEE_CRC->setCursor(Qt::PointingHandCursor);
    PanelEE_CRC->setToolTip(QStringLiteral("Click to compute the checksum of bytes 11..33"));
    page->addWidget(PanelEE_CRC, 0, Qt::AlignLeft);
    page->addStretch(1);
    return TabSheetEEPROM;
}

void TForm1::ConnectHandlers() {
    const auto guarded = [this](void (TForm1::*handler)()) {
        return [this, handler] { RunGuarded([this, handler] { (this->*handler)(); }); };
    };
    connect(ActionInfo, &QAction::triggered, this, guarded(&TForm1::ActionInfoExecute));
    const std::pair<QPushButton*, void (TForm1::*)()> clicks[] = {
        {btnFindDevice, &TForm1::btnFindDeviceClick},
        {btnJ1939Read, &TForm1::btnJ1939ReadClick},
        {btnJ1939Write, &TForm1::btnJ1939WriteClick},
        {btnSendOtherAddressClaim, &TForm1::btnSendOtherAddressClaimClick},
        {btnRequestForAddressClaimed, &TForm1::btnRequestForAddressClaimedClick},
        {btnDecodeID, &TForm1::btnDecodeIDClick},
        {btnDecodeName, &TForm1::btnDecodeNameClick},
        {btnSwitchToService, &TForm1::btnSwitchToServiceClick},
        {btnResetNode, &TForm1::btnResetNodeClick},
        {btnODRead, &TForm1::btnODReadClick},
        {btnEERead, &TForm1::btnEEReadClick},
        {btnEEWrite, &TForm1::btnEEWriteClick},
        {btnEELoad, &TForm1::btnEELoadClick},
        {btnEESave, &TForm1::btnEESaveClick},
    };
    for (const auto& [button, handler] : clicks)
        connect(button, &QPushButton::clicked, this, guarded(handler));
    connect(CheckBoxSwitchMulti, &QCheckBox::toggled, this, guarded(&TForm1::CheckBoxSwitchMultiClick));
    connect(PanelEE_CRC, &ClickPanel::clicked, this, guarded(&TForm1::PanelEE_CRCClick));
    // Drop-down lists: user picks only.
    connect(ComboBoxPGN, &QComboBox::activated, this, guarded(&TForm1::ComboBoxPGNChange));
    connect(ComboBoxSPN, &QComboBox::activated, this, guarded(&TForm1::ComboBoxSPNChange));
    connect(SpinEditSA, &SpinEdit::changed, this, guarded(&TForm1::SpinEditSAChange));
    connect(SpinEditTRR, &SpinEdit::changed, this, guarded(&TForm1::SpinEditTRRChange));
    for (SpinEdit* e : {SpinEditNodeID, SpinEditSwitchServiceVon, SpinEditSwitchServiceBis})
        connect(e, &SpinEdit::changed, this, guarded(&TForm1::SpinEditNodeIDChange));
}

// ---------------------------------------------------------------------------------------------------------
// Start-up, activation, shutdown

void TForm1::FormCreate() {
    bool layoutDecided = false;
    RunGuarded([this, &layoutDecided] {
        imgVexlor->setPixmap(AboutLogo());
        Pathes().SetCompany(TResourceHandler::RowText(kRowCompany));
        setWindowTitle(Q(GetText(kTextCaption)));

        // Without the right to create the settings folder (an ordinary user where nothing was installed)
        // the window still starts: it reads the file where it would be and warns once.
        std::vector<std::string> warnings;
        std::string settingsFile;
        try {
            settingsFile = SettingsFilePath();
        } catch (const ePathes& error) {
            warnings.emplace_back(error.what());
            settingsFile = SettingsFileLocation();
        }
        const Settings settings = ReadSettings(settingsFile);
        warnings.insert(warnings.end(), settings.Warnings.begin(), settings.Warnings.end());
        ReportSettingsWarnings(warnings);
        if (!warnings.empty()) {
            QStringList lines;
            for (const std::string& warning : warnings) lines << ErrorDisplayText(Q(warning));
            ShowMessage(MessageKind::Warning, lines.join(u'\n'));
        }
        FEntwicklung = settings.Entwicklung;
        FServiceAccessCode = settings.ServiceAccessCode;
        layoutDecided = true;
        if (!FEntwicklung) ShowJ1939PageAlone();

        for (int r = 0; r < 6; ++r) SetListValue(r, QString());

        QStringList columns;
        QStringList rows;
        for (int i = 0; i < 16; ++i) {
            const QString digit = QString::number(i, 16).toUpper();
            columns << u'x' + digit;
            rows << digit + u'x';
        }
        StringGridEEPROM->setHorizontalHeaderLabels(columns);
        StringGridEEPROM->setVerticalHeaderLabels(rows);

        FPEAK = std::make_unique<tCANopenPEAK>();
        FDMU = std::make_unique<tCANopenDMU>();
        if (FPEAK->Init(3, 0, 0, 0) != 0) throw Exception(kInitErrorText);

        for (const PgnGroup& group : PgnGroups())
            ComboBoxPGN->addItem(Q(PgnItemText(PgnSpnCatalogue[group.FirstRow])));
        ComboBoxPGN->setCurrentIndex(0);
    });
    if (!layoutDecided) {
        // The development switch could not be read: the development pages stay out of reach.
        FEntwicklung = false;
        ShowJ1939PageAlone();
    }
}

void TForm1::ShowJ1939PageAlone() {
    // The J1939 page leaves the page control and covers it: no tabs, the other pages out of reach.
    PageControl1->removeTab(PageControl1->indexOf(TabSheetJ1939));
    PanelJ1939->layout()->addWidget(TabSheetJ1939);
    PageControl1->hide();
    TabSheetJ1939->show();
}

void TForm1::FormActivate() {
    // Only when the button can take the focus: the J1939 page shown and no discovery running.
    if (btnFindDevice->isEnabled() && btnFindDevice->isVisible())
        btnFindDevice->setFocus(Qt::ActiveWindowFocusReason);
}

void TForm1::FormDestroy() {
    if (TabSheetJ1939 && PageControl1 && PageControl1->indexOf(TabSheetJ1939) < 0)
        PageControl1->insertTab(0, TabSheetJ1939, QStringLiteral("J1939"));
    FPEAK.reset();
    FDMU.reset();
}

void TForm1::ListViewEnter() {
    ScrollBox1->setFocus(Qt::OtherFocusReason);
}

void TForm1::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) RunGuarded([this] { FormActivate(); });
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (FBusy > 0) {
        FCloseRequested = true;
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ListView && event->type() == QEvent::FocusIn) RunGuarded([this] { ListViewEnter(); });
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::ActionInfoExecute() {
    AppUtils().ShowAbout();
}

// ---------------------------------------------------------------------------------------------------------
// Helpers

tCANopenDMU& TForm1::Device() {
    if (!FDMU || CurrentBus() == nullptr) throw Exception(kAdapterNotOpenText);
    return *FDMU;
}

void TForm1::SetListValue(int row, const QString& text) {
    QTableWidgetItem* item = ListView->item(row, 1);
    if (!item) {
        item = new QTableWidgetItem;
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        ListView->setItem(row, 1, item);
    }
    item->setText(text);
}

QString TForm1::CellText(int byteIndex) const {
    const QTableWidgetItem* item = StringGridEEPROM->item(byteIndex / 16, byteIndex % 16);
    return item ? item->text() : QString();
}

void TForm1::SetCellText(int byteIndex, const QString& text) {
    QTableWidgetItem* item = StringGridEEPROM->item(byteIndex / 16, byteIndex % 16);
    if (!item) {
        item = StringGridEEPROM->itemPrototype()->clone();
        StringGridEEPROM->setItem(byteIndex / 16, byteIndex % 16, item);
    }
    item->setText(text);
}

EepromCells TForm1::GridCells() const {
    EepromCells cells;
    for (int i = 0; i < 256; ++i) cells[i] = S(CellText(i));
    return cells;
}

void TForm1::SetGridCells(const EepromCells& cells) {
    for (int i = 0; i < 256; ++i) SetCellText(i, Q(cells[i]));
}

void TForm1::AppendMemo(const std::string& line) {
    Memo1->appendPlainText(Q(line));
}

void TForm1::ProcessEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// ---------------------------------------------------------------------------------------------------------
// J1939 page

void TForm1::ClearJ1939View() {
    btnJ1939Read->setEnabled(false);
    btnJ1939Write->setEnabled(false);
    ScrollBox1->hide();
    cbArbitraryAddressCapable->setChecked(false);
    for (SpinEdit* e :
         {SpinEditIndustryGroup, SpinEditVehicleSystemInstance, SpinEditVehicleSystem, SpinEditFunction,
          SpinEditFunctionInstance, SpinEditECUInstance, SpinEditDataPage, SpinEditPriority})
        e->setValue(0);
    edPDUFormatSpecific->clear();
    SpinEditSourceAddress->setValue(0);
}

void TForm1::btnFindDeviceClick() {
    Device();
    BusyScope busy(this);
    btnFindDevice->setEnabled(false);
    // However discovery ends, also with an error raised by the read it starts, both buttons are usable again.
    auto restore = qScopeGuard([this] {
        btnFindDevice->setEnabled(true);
        if (!btnJ1939Read->isEnabled() && std::uncaught_exceptions() > 0) btnJ1939Read->setEnabled(true);
    });
    ClearJ1939View();
    const std::optional<uint8_t> sourceAddress = DiscoverSourceAddress(TheBus(), FDiscoveryWindowMs);
    if (!sourceAddress) return;
    SpinEditSA->setValue(*sourceAddress);
    btnJ1939Read->setEnabled(true);
    btnJ1939Read->setFocus(Qt::OtherFocusReason);
    btnJ1939ReadClick();
}

void TForm1::SpinEditSAChange() {
    if (FDMU) FDMU->NodeId = NodeIdOfSourceAddress(static_cast<uint8_t>(SpinEditSA->value() & 0xFF));
}

void TForm1::btnJ1939ReadClick() {
    tCANopenDMU& dmu = Device();
    btnJ1939Read->setEnabled(false);
    auto restore = qScopeGuard([this] { btnJ1939Read->setEnabled(true); });
    ClearJ1939View();

    const ReadOutcome read = ReadConfiguration(dmu, FServiceAccessCode);
    if (!read.Unlocked) {
        ShowMessage(MessageKind::Error, Q(GetText(kTextNoTransmitter)));
        return;
    }
    if (!read.BlockError.empty()) ShowMessage(MessageKind::Error, Q(read.BlockError));

    const TransmitterConfig& c = read.Config;
    cbArbitraryAddressCapable->setChecked(c.ArbitraryAddressCapable);
    SpinEditIndustryGroup->setValue(c.IndustryGroup);
    SpinEditVehicleSystemInstance->setValue(c.VehicleSystemInstance);
    SpinEditVehicleSystem->setValue(c.VehicleSystem);
    SpinEditFunction->setValue(c.Function);
    SpinEditFunctionInstance->setValue(c.FunctionInstance);
    SpinEditECUInstance->setValue(c.ECUInstance);
    SpinEditDataPage->setValue(c.DataPage);
    SpinEditPriority->setValue(c.Priority);
    edPDUFormatSpecific->setText(Q(HexText(c.Pgn, 4)));
    SpinEditSourceAddress->setValue(c.SourceAddress);

    SetListValue(0, QString::number(c.IdentityNumber));
    SetListValue(1, QString::number(c.ManufacturerCode));
    SetListValue(2, QString::number(c.ProductCode));
    SetListValue(3, Q(PressureRangeText(c.RangeLow, c.RangeHigh, c.UnitCode, DecimalSeparator())));
    const int year = 2000 + c.Year;
    if (IsValidDate(c.Day, c.Month, year))
        SetListValue(4, QLocale().toString(QDate(year, c.Month, c.Day), QLocale::ShortFormat));
    else
        SetListValue(4, Q(InvalidDateText(c.Day, c.Month, year)));

    if (read.Revision)
        SetListValue(5, Q(RevisionText(*read.Revision)));
    else if (!read.RevisionError.empty())
        ShowMessage(MessageKind::Error, Q(read.RevisionError));

    // The configured PGN and SPN in the lists, with the SPN's default rate.
    ComboBoxPGN->setCurrentIndex(-1);
    for (int i = 0; i < ComboBoxPGN->count(); ++i)
        if (ItemNumber(S(ComboBoxPGN->itemText(i))) == static_cast<int32_t>(c.Pgn))
            ComboBoxPGN->setCurrentIndex(i);
    ComboBoxPGNChange();
    ComboBoxSPN->setCurrentIndex(-1);
    for (int i = 0; i < ComboBoxSPN->count(); ++i) {
        if (ItemNumber(S(ComboBoxSPN->itemText(i))) != static_cast<int32_t>(c.Spn)) continue;
        ComboBoxSPN->setCurrentIndex(i);
        SpinEditTRR->setValue(LookupDefaultTrr(ItemNumber16(ComboBoxPGN->currentText()),
                                               ItemNumber16(ComboBoxSPN->currentText())));
    }

    for (const std::string& error : read.RateErrors) ShowMessage(MessageKind::Error, Q(error));
    if (read.Rate) {
        const int present = SpinEditTRR->value();
        const bool differs = present != *read.Rate;
        lblDefaultTRR->setVisible(differs);
        if (differs) {
            lblDefaultTRR->setText(QStringLiteral("Default: %1ms").arg(present));
            SpinEditTRR->setValue(*read.Rate);
        }
    }

    ScrollBox1->show();
    // After a failed block read the page shows zeros where the device holds its configuration: writing
    // them back would overwrite it.
    btnJ1939Write->setEnabled(read.BlockComplete());
}

void TForm1::ComboBoxPGNChange() {
    ComboBoxSPN->clear();
    const QString pgnText = ComboBoxPGN->currentText();
    for (const tPgnSpnEntry& row : PgnSpnCatalogue)
        if (Q(PgnItemText(row)) == pgnText) ComboBoxSPN->addItem(Q(SpnItemText(row)));
    ComboBoxSPN->setCurrentIndex(ComboBoxSPN->count() > 0 ? 0 : -1);
    ComboBoxSPNChange();
}

void TForm1::ComboBoxSPNChange() {
    const QString spnText = ComboBoxSPN->currentText();
    for (const tPgnSpnEntry& row : PgnSpnCatalogue) {
        if (Q(SpnItemText(row)) == spnText) {
            SpinEditTRR->setValue(row.DefaultTrr);
            break;
        }
    }
}

void TForm1::SpinEditTRRChange() {
    const std::optional<int32_t> spn = ItemNumber(S(ComboBoxSPN->currentText()));
    const std::optional<int32_t> pgn = ItemNumber(S(ComboBoxPGN->currentText()));
    if (!spn || !pgn || *spn < 0 || *spn > 0xFFFF || *pgn < 0 || *pgn > 0xFFFF) {
        // No pair selected (a transmitter outside the catalogue): there is no default to show.
        lblDefaultTRR->hide();
        return;
    }
    const int defaultTrr = LookupDefaultTrr(static_cast<uint16_t>(*pgn), static_cast<uint16_t>(*spn));
    const bool differs = defaultTrr != SpinEditTRR->value();
    lblDefaultTRR->setVisible(differs);
    if (differs) lblDefaultTRR->setText(QStringLiteral("Default: %1ms").arg(defaultTrr));
}

void TForm1::btnJ1939WriteClick() {
    tCANopenDMU& dmu = Device();
    btnJ1939Write->setEnabled(false);
    auto restore = qScopeGuard([this] { btnJ1939Write->setEnabled(true); });
    try {
        TransmitterConfig req;
        req.ArbitraryAddressCapable = cbArbitraryAddressCapable->isChecked();
        req.IndustryGroup = FieldValue(SpinEditIndustryGroup);
        req.VehicleSystemInstance = FieldValue(SpinEditVehicleSystemInstance);
        req.VehicleSystem = FieldValue(SpinEditVehicleSystem);
        req.Function = FieldValue(SpinEditFunction);
        req.FunctionInstance = FieldValue(SpinEditFunctionInstance);
        req.ECUInstance = FieldValue(SpinEditECUInstance);
        req.DataPage = FieldValue(SpinEditDataPage);
        req.Priority = FieldValue(SpinEditPriority);
        req.SourceAddress = FieldValue(SpinEditSourceAddress);
        req.Pgn = ItemNumber16(ComboBoxPGN->currentText());
        req.Spn = ItemNumber16(ComboBoxSPN->currentText());
        const int trr = SpinEditTRR->value();
        if (trr < SpinEditTRR->minimum() || trr > SpinEditTRR->maximum())
            throw eRangeError(S(QStringLiteral("%1 is not in the range 1..65535").arg(trr)));
        req.Trr = static_cast<uint16_t>(trr);

        const WriteOutcome outcome = WriteConfiguration(dmu, FServiceAccessCode, req);
        if (!outcome.Ok()) {
            QStringList lines;
            for (const std::string& line : ConfigWriteLines(outcome.Report)) lines << Q(line);
            ShowMessage(MessageKind::Error, lines.join(QLatin1Char('\n')));
        }
    } catch (const std::exception&) {
        ShowMessage(MessageKind::Plain, QString::fromLatin1(kCheckValuesText));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Development page

void TForm1::btnSendOtherAddressClaimClick() {
    Device();
    tCanFrame frame =
        BuildAddressClaimFrame(S(edOtherId->text()), S(edOtherSourceAddress->text()), S(edOtherName->text()));
    if (const uint32_t status = TheBus().Send(frame); status != 0) AppendMemo(DriverStatusText(status));
}

void TForm1::btnRequestForAddressClaimedClick() {
    Device();
    const tCanFrame frame = RequestAddressClaimFrame();
    if (const uint32_t status = TheBus().Send(frame); status != 0) AppendMemo(DriverStatusText(status));
}

void TForm1::btnDecodeIDClick() {
    const std::vector<std::string> lines =
        DecodeIdLines(S(edOtherId->text()), S(edOtherSourceAddress->text()));
    Memo1->clear();
    for (const std::string& line : lines) AppendMemo(line);
}

void TForm1::btnDecodeNameClick() {
    const std::vector<std::string> lines = DecodeNameLines(S(edOtherName->text()));
    Memo1->clear();
    for (const std::string& line : lines) AppendMemo(line);
}

void TForm1::CheckBoxSwitchMultiClick() {
    const bool multi = CheckBoxSwitchMulti->isChecked();
    SpinEditSwitchServiceVon->setEnabled(multi);
    SpinEditSwitchServiceBis->setEnabled(multi);
}

void TForm1::btnSwitchToServiceClick() {
    tCANopenDMU& dmu = Device();
    btnSwitchToService->setEnabled(false);
    auto restore = qScopeGuard([this] { btnSwitchToService->setEnabled(true); });
    int first = dmu.NodeId;
    int last = dmu.NodeId;
    if (CheckBoxSwitchMulti->isChecked()) {
        first = SpinEditSwitchServiceVon->value();
        last = SpinEditSwitchServiceBis->value();
        if (first > last) {
            ShowMessage(MessageKind::Error, Q(VonBisOrderText(first, last)));
            return;
        }
        if (first < 0 || last > 255) throw eRangeError(S(QStringLiteral("Node ids run from 0 to 255")));
    }
    SwitchToService(dmu, FServiceAccessCode, first, last,
                    [this](int, bool, const std::string& line) { AppendMemo(line); });
}

void TForm1::btnResetNodeClick() {
    Device().ResetNode();
}

void TForm1::btnODReadClick() {
    tCANopenDMU& dmu = Device();
    btnODRead->setEnabled(false);
    auto restore = qScopeGuard([this] { btnODRead->setEnabled(true); });
    const ObjectAddress address = ParseObjectAddress(S(edODIndex->text()), S(edODSubindex->text()));
    uint32_t value = 0;
    uint32_t driverStatus = 0;
    const TransferResult result = dmu.ReadObject(address.Index, address.Subindex, value, driverStatus);
    if (result != trSuccess) {
        const TransferErrorText error = ShowTransferErrorText(result, value, driverStatus, dmu.NodeId);
        ShowMessage(error.Information ? MessageKind::Information : MessageKind::Error, Q(error.Text));
        return;
    }
    Memo1->clear();
    for (const std::string& line : ObjectReadLines(value, DecimalSeparator())) AppendMemo(line);
}

// ---------------------------------------------------------------------------------------------------------
// EEPROM page

void TForm1::btnEEReadClick() {
    tCANopenDMU& dmu = Device();
    BusyScope busy(this);
    btnEERead->setEnabled(false);
    auto restore = qScopeGuard([this] {
        btnEERead->setText(QStringLiteral("Read"));
        btnEERead->setEnabled(true);
    });
    EepromCells unread;
    unread.fill("##");
    SetGridCells(unread);
    JobControl job;
    job.Progress = [this](int i, int) {
        btnEERead->setText(QStringLiteral("%1/255").arg(i));
        ProcessEvents();
    };
    const EepromReadResult read =
        EepromRead(dmu, job, [this](int i, const std::string& text) { SetCellText(i, Q(text)); });
    if (read.RangeError)
        ShowErrorMessage(Q(read.Error));
    else if (!read.Error.empty())
        ShowMessage(MessageKind::Error, Q(read.Error));
    // The checksum block ends at byte 0x33; a read that stopped before it has no checksum.
    PanelEE_CRC->setText(read.ChecksumAvailable() ? Q(ChecksumCaption(EepromChecksum(read.Cells)))
                                                  : QString::fromUtf8(kNoChecksumCaption));
}

void TForm1::btnEEWriteClick() {
    tCANopenDMU& dmu = Device();
    // Every cell is checked before the first byte goes out: a bad cell stops the write with nothing sent.
    const std::array<uint8_t, 256> bytes = CheckWriteCells(GridCells());
    BusyScope busy(this);
    btnEEWrite->setEnabled(false);
    auto restore = qScopeGuard([this] {
        btnEEWrite->setText(QStringLiteral("Write"));
        btnEEWrite->setEnabled(true);
    });
    JobControl job;
    job.Progress = [this](int i, int) {
        btnEEWrite->setText(QStringLiteral("%1/255").arg(i + 1));
        ProcessEvents();
    };
    const WriteReport written = EepromWrite(dmu, bytes, job);
    for (const WriteStep& step : written.Steps)
        if (!step.Error.empty()) AppendMemo(step.Error);
}

void TForm1::PanelEE_CRCClick() {
    PanelEE_CRC->setText(Q(ChecksumCaption(EepromChecksum(GridCells()))));
}

void TForm1::SpinEditNodeIDChange() {
    if (FDMU) FDMU->NodeId = static_cast<uint8_t>(SpinEditNodeID->value() & 0x7F);
}

void TForm1::btnEESaveClick() {
    const QString file = Dialogs().SaveFileName(this, QString::fromLatin1(kSavePreset));
    if (file.isEmpty()) return;
    SaveImage(QFile::encodeName(file).toStdString(), GridCells());
}

void TForm1::btnEELoadClick() {
    const QStringList filters = DialogFilters(QString::fromLatin1(kOpenFilter));
    const QString file = Dialogs().OpenFileName(this, filters, filters.value(kOpenFilterIndex - 1));
    if (file.isEmpty()) return;
    EepromCells cells;
    try {
        cells = LoadImage(QFile::encodeName(file).toStdString());
    } catch (const FileAccessError& error) {
        ShowMessage(MessageKind::Warning, QString::fromUtf8(error.what()));
        return;
    }
    SetGridCells(cells);
}
