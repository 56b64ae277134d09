#include "ui/eeprompage.h"

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "device/discovery.h"
#include "device/imagefile.h"
#include "ui/appdialogs.h"
#include "ui/controls.h"
#include "ui/failuretext.h"
#include "ui/spinedit.h"
#include "util/text.h"

namespace {

const char* const kWriteQuestionCaption = "EEPROM Write";
// The captions of the two buttons that show a job's progress while it runs.
const char* const kReadCaption = "&Read";
const char* const kWriteCaption = "&Write";
// The numbers are hexadecimal. ShowLiveChecksum and the handlers that call it test 0x11 to 0x33,
// so this text and those bounds have to change together.
const char* const kChecksumToolTip =
    "The checksum of bytes 11..33: it follows the cells as they change; a click computes it again";
const char* const kOpenFilter =
    "EDS-Dateien (*.eds)|*.eds|EEPROM-Inhalt (*.mch)|*.mch|Firmware (*.hex)|*.hex";
constexpr int kOpenFilterIndex = 2; // 1-based: "EEPROM-Inhalt (*.mch)"
const char* const kDiscardEditsText =
    "The grid holds changes that were not saved. Discard them and read the device?";

// "Description|pattern|Description|pattern" as the file dialogs' filter list.
QStringList DialogFilters(const QString& pairs) {
    // A description without its partner at the end is dropped, because the loop needs i + 1 to
    // exist. A description that already has a bracket is taken as it is; "Data|*.a;*.b" becomes
    // "Data (*.a *.b)", since Qt separates patterns by spaces.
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

QString Lines(const std::vector<std::string>& lines) {
    QStringList texts;
    for (const std::string& line : lines) texts << ToQ(line);
    return texts.join(QLatin1Char('\n'));
}

// Marks of the grid: a cell that differs from the last read or load, a cell that is not a byte.
const QColor kChangedBackground(0xFF, 0xF1, 0x76);
// MarkCell tests for an invalid cell first, so a cell that is both changed and no byte gets this
// colour and not the yellow one.
const QColor kInvalidBackground(0xFF, 0xCD, 0xD2);
const QColor kInvalidText(0xB7, 0x1C, 0x1C);
const char* const kInvalidEditorStyle = "QLineEdit { color: #b71c1c; background-color: #ffcdd2; }";

// The grids' cells: a fixed-width font, black on white, rows as high as the font needs.
QFont GridFont() {
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::TypeWriter);
    font.setPointSize(9);
    return font;
}
int CellHeight() {
    return std::max(18, QFontMetrics(GridFont()).height() + 4);
}
void MakeCellsWhite(QTableWidget* grid) {
    QPalette white = grid->palette();
    white.setColor(QPalette::Base, Qt::white);
    white.setColor(QPalette::Text, Qt::black);
    grid->setPalette(white);
}

// A byte as the ASCII column shows it: printable characters as they are, others as a dot; a cell that is no
// byte as a middle dot.
QChar AsciiOf(const std::optional<uint8_t>& byte) {
    if (!byte) return QChar(0x00B7);
    // 0x41 gives "A"; 0x7F, a control character, falls through to the dot like everything above
    // it.
    if (*byte >= 0x20 && *byte < 0x7F) return QChar(static_cast<char16_t>(*byte));
    return u'.';
}

} // namespace

// Adds a live check to the standard line editor: each keystroke is tested with CellByte and passed
// on through typing before the cell itself changes. The connection has the editor as its context,
// so it ends when the editor is destroyed.
QWidget* HexCellDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        line->setObjectName(QStringLiteral("EepromCellEditor"));
        const int byteIndex = index.row() * 16 + index.column();
        connect(line, &QLineEdit::textChanged, line, [this, line, byteIndex](const QString& text) {
            const bool bad = !CellByte(ToStd(text));
            // The style sheet is set only when the verdict flips, not on each keystroke. The
            // property is unset at first, which reads as false, so an editor starts as valid.
            if (line->property("invalid").toBool() != bad) {
                line->setProperty("invalid", bad);
                line->setStyleSheet(bad ? QString::fromLatin1(kInvalidEditorStyle) : QString());
            }
            emit typing(byteIndex, text);
        });
    }
    return editor;
}

bool HexCellDelegate::eventFilter(QObject* object, QEvent* event) {
    auto* editor = qobject_cast<QWidget*>(object);
    if (editor == nullptr || event->type() != QEvent::KeyPress)
        return QStyledItemDelegate::eventFilter(object, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Tab && key->key() != Qt::Key_Backtab)
        return QStyledItemDelegate::eventFilter(object, event);
    // The editor sits in the view's viewport; the view passes the key on as its own, once the edit is kept.
    QWidget* view = editor->parentWidget() != nullptr ? editor->parentWidget()->parentWidget() : nullptr;
    emit commitData(editor);
    emit closeEditor(editor, QAbstractItemDelegate::NoHint);
    if (view != nullptr) {
        QKeyEvent again(QEvent::KeyPress, key->key(), key->modifiers());
        QCoreApplication::sendEvent(view, &again);
    }
    return true;
}

// A click counts on release of the left button inside the panel; dragging out of it before letting
// go cancels the click.
void ClickPanel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

// Build has to come first, because ConnectHandlers and the list of controls use the widgets it
// creates. btnEESave stays out of controls_: saving needs no bus and remains possible during a
// write, while a read switches the button off itself.
EepromPage::EepromPage(DeviceJobs& jobs, QWidget* parent) : QWidget(parent), jobs_(jobs) {
    setObjectName(QStringLiteral("TabSheetEEPROM"));
    Build();
    ConnectHandlers();
    for (QWidget* control : {static_cast<QWidget*>(SpinEditNodeID), static_cast<QWidget*>(btnEERead),
                             static_cast<QWidget*>(btnEEWrite), static_cast<QWidget*>(btnEELoad)})
        controls_.Add(control);
    connect(&jobs_, &DeviceJobs::busyChanged, this, [this](bool busy) { controls_.SetBusy(busy); });
    connect(&jobs_, &DeviceJobs::progress, this, &EepromPage::ShowProgress);
    connect(&jobs_, &DeviceJobs::nodeChanged, this, &EepromPage::FollowNode);
    // What another node holds is not known.
    connect(&jobs_, &DeviceJobs::nodeChanged, this, [this] { device_ = KnownEepromBytes{}; });
}

void EepromPage::Build() {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(6, 6, 6, 6);
    page->addWidget(BuildToolbar());
    auto* grids = new QHBoxLayout;
    grids->setSpacing(4);
    grids->addWidget(BuildGrid());
    grids->addWidget(BuildAsciiColumn());
    grids->addStretch(1);
    page->addLayout(grids);
    page->addWidget(BuildChecksumPanel(), 0, Qt::AlignLeft);
    page->addStretch(1);
}

QFrame* EepromPage::BuildToolbar() {
    PanelEEPROM_Toolbar = Named(new QFrame(this), "PanelEEPROM_Toolbar");
    PanelEEPROM_Toolbar->setFrameShape(QFrame::StyledPanel);
    auto* bar = new QHBoxLayout(PanelEEPROM_Toolbar);
    bar->setContentsMargins(6, 4, 6, 4);
    SpinEditNodeID = Named(new SpinEdit(0, 255, 0), "SpinEditNodeID");
    LabelNodeID = MakeLabel(QStringLiteral("NodeID"), SpinEditNodeID, "LabelNodeID");
    SetRangeToolTip(SpinEditNodeID, QStringLiteral("Node id of the transmitter the page reads and writes, "
                                                   "decimal; its low 7 bits address the node"));
    btnEERead = Named(new QPushButton(QString::fromLatin1(kReadCaption)), "btnEERead");
    btnEERead->setToolTip(QStringLiteral("Read the 256 configuration bytes from the addressed node"));
    btnEEWrite = Named(new QPushButton(QString::fromLatin1(kWriteCaption)), "btnEEWrite");
    btnEEWrite->setToolTip(QStringLiteral("Write bytes 01..FF of the grid to the addressed node, after a "
                                          "list of what changes, and read them back"));
    btnEELoad = Named(new QPushButton(QStringLiteral("&Load")), "btnEELoad");
    btnEELoad->setToolTip(QStringLiteral("Load an EEPROM image file (.mch) into the grid"));
    btnEESave = Named(new QPushButton(QStringLiteral("&Save")), "btnEESave");
    btnEESave->setToolTip(QStringLiteral("Save the grid as an EEPROM image file (.mch)"));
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
    return PanelEEPROM_Toolbar;
}

QTableWidget* EepromPage::BuildGrid() {
    StringGridEEPROM = Named(new QTableWidget(16, 16), "StringGridEEPROM");
    StringGridEEPROM->setTabKeyNavigation(false);
    StringGridEEPROM->setToolTip(QStringLiteral("The 256 configuration bytes, two hexadecimal digits each "
                                                "without prefix (00..FF); type over a cell to change it"));
    auto* prototype = new QTableWidgetItem;
    prototype->setTextAlignment(Qt::AlignCenter);
    StringGridEEPROM->setItemPrototype(prototype);
    StringGridEEPROM->setFont(GridFont());
    const QFontMetrics fm(GridFont());
    const int cellWidth = std::max(22, fm.horizontalAdvance(QStringLiteral("WWW")) + 4);
    const int cellHeight = CellHeight();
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
    MakeCellsWhite(StringGridEEPROM);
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
    auto* delegate = new HexCellDelegate(StringGridEEPROM);
    StringGridEEPROM->setItemDelegate(delegate);
    connect(delegate, &HexCellDelegate::typing, this, [this](int byteIndex, const QString& text) {
        if (byteIndex >= 0x11 && byteIndex <= 0x33) ShowLiveChecksum(byteIndex, text);
    });
    // An edit given up with Esc leaves the cell as it was: the checksum of the cells again.
    connect(delegate, &QAbstractItemDelegate::closeEditor, this, [this] { ShowLiveChecksum(); });
    return StringGridEEPROM;
}

QTableWidget* EepromPage::BuildAsciiColumn() {
    // The bytes as ASCII, one row of 16 characters beside each row of the grid; read only.
    StringGridEEPROMAscii = Named(new QTableWidget(16, 1), "StringGridEEPROMAscii");
    StringGridEEPROMAscii->setFont(GridFont());
    StringGridEEPROMAscii->setHorizontalHeaderLabels({QStringLiteral("ASCII")});
    StringGridEEPROMAscii->verticalHeader()->hide();
    StringGridEEPROMAscii->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    StringGridEEPROMAscii->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    StringGridEEPROMAscii->verticalHeader()->setDefaultSectionSize(CellHeight());
    StringGridEEPROMAscii->verticalHeader()->setMinimumSectionSize(CellHeight());
    StringGridEEPROMAscii->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    StringGridEEPROMAscii->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    StringGridEEPROMAscii->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGridEEPROMAscii->setSelectionMode(QAbstractItemView::NoSelection);
    StringGridEEPROMAscii->setFocusPolicy(Qt::NoFocus);
    MakeCellsWhite(StringGridEEPROMAscii);
    StringGridEEPROMAscii->setToolTip(QStringLiteral("The bytes as ASCII characters (\".\" for others)"));
    const int asciiWidth = QFontMetrics(GridFont()).horizontalAdvance(QString(16, u'W')) + 8;
    StringGridEEPROMAscii->setColumnWidth(0, asciiWidth);
    for (int r = 0; r < 16; ++r) {
        auto* item = new QTableWidgetItem;
        item->setFlags(Qt::ItemIsEnabled);
        StringGridEEPROMAscii->setItem(r, 0, item);
    }
    // As high as the grid beside it.
    StringGridEEPROMAscii->setFixedSize(asciiWidth + 2 * StringGridEEPROMAscii->frameWidth() + 2,
                                        StringGridEEPROM->minimumHeight());
    return StringGridEEPROMAscii;
}

ClickPanel* EepromPage::BuildChecksumPanel() {
    PanelEE_CRC = Named(new ClickPanel(QStringLiteral(" CRC")), "PanelEE_CRC");
    PanelEE_CRC->setFrameShape(QFrame::Panel);
    PanelEE_CRC->setFrameShadow(QFrame::Sunken);
    PanelEE_CRC->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    PanelEE_CRC->setMargin(4);
    // As wide as the grid above it.
    PanelEE_CRC->setFixedWidth(StringGridEEPROM->minimumWidth());
    PanelEE_CRC->setCursor(Qt::PointingHandCursor);
    PanelEE_CRC->setToolTip(QString::fromLatin1(kChecksumToolTip));
    return PanelEE_CRC;
}

void EepromPage::ConnectHandlers() {
    connect(btnEERead, &QPushButton::clicked, this, Guarded(this, &EepromPage::btnEEReadClick));
    connect(btnEEWrite, &QPushButton::clicked, this, Guarded(this, &EepromPage::btnEEWriteClick));
    connect(btnEELoad, &QPushButton::clicked, this, Guarded(this, &EepromPage::btnEELoadClick));
    connect(btnEESave, &QPushButton::clicked, this, Guarded(this, &EepromPage::btnEESaveClick));
    connect(PanelEE_CRC, &ClickPanel::clicked, this, Guarded(this, &EepromPage::PanelEE_CRCClick));
    connect(SpinEditNodeID, &SpinEdit::changed, this, Guarded(this, &EepromPage::SpinEditNodeIDChange));
    connect(StringGridEEPROM, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (marking_) return;
        RunGuarded([this, item] { CellChanged(item->row() * 16 + item->column()); });
    });
}

// The row label gives the high digit and the column label the low one: row "3x" and column "x3"
// meet at byte 0x33.
void EepromPage::WriteGridHeaders() {
    QStringList columns;
    QStringList rows;
    for (int i = 0; i < 16; ++i) {
        const QString digit = QString::number(i, 16).toUpper();
        columns << u'x' + digit;
        rows << digit + u'x';
    }
    StringGridEEPROM->setHorizontalHeaderLabels(columns);
    StringGridEEPROM->setVerticalHeaderLabels(rows);
}

// ---------------------------------------------------------------------------------------------------------
// The grid

QString EepromPage::CellText(int byteIndex) const {
    // Byte 0x33 is 51, so row 51 / 16 = 3 and column 51 % 16 = 3. A cell that was never filled has
    // no item and counts as empty text.
    const QTableWidgetItem* item = StringGridEEPROM->item(byteIndex / 16, byteIndex % 16);
    return item ? item->text() : QString();
}

void EepromPage::SetCellText(int byteIndex, const QString& text) {
    // The earlier value is put back at the end instead of false, so a call made while the grid is
    // already being filled does not end that state.
    const bool wasFilling = std::exchange(filling_, true);
    QTableWidgetItem* item = StringGridEEPROM->item(byteIndex / 16, byteIndex % 16);
    if (!item) {
        item = StringGridEEPROM->itemPrototype()->clone();
        // The item must be in the table before its text is set: an item without a table raises no
        // itemChanged, and the cell's mark and ASCII character would not follow.
        StringGridEEPROM->setItem(byteIndex / 16, byteIndex % 16, item);
    }
    item->setText(text);
    filling_ = wasFilling;
}

// Marks and the ASCII row follow every change of text, but only a change by the user counts as an
// unsaved edit and moves the checksum. Callers that fill the grid set the checksum caption
// themselves.
void EepromPage::CellChanged(int byteIndex) {
    MarkCell(byteIndex);
    ShowAsciiRow(byteIndex / 16);
    if (filling_) return;
    gridEdited_ = true;
    if (byteIndex >= 0x11 && byteIndex <= 0x33) ShowLiveChecksum();
}

// Makes the present cells the state to compare with. All cells are marked again because the marks
// were worked out against the old baseline and no text changes here.
void EepromPage::TakeBaseline() {
    baseline_ = GridCells();
    for (int i = 0; i < 256; ++i) MarkCell(i);
}

// Works out two independent marks for a cell: changed against baseline_, and invalid when its text
// is no byte. Once a baseline exists an empty cell is invalid too. It must be called again for
// cells whose text stays the same when baseline_ or running_ changes.
void EepromPage::MarkCell(int byteIndex) {
    QTableWidgetItem* item = StringGridEEPROM->item(byteIndex / 16, byteIndex % 16);
    if (!item) return;
    const std::string text = ToStd(item->text());
    const std::optional<uint8_t> byte = CellByte(text);
    // Empty cells of a grid that was never filled, and the placeholders of a read that runs, are no edits.
    const bool invalid = !byte && !(text.empty() && !baseline_) && running_ != Running::Read;
    bool changed = false;
    if (baseline_) {
        const std::string& before = (*baseline_)[static_cast<std::size_t>(byteIndex)];
        const std::optional<uint8_t> was = CellByte(before);
        // Two valid texts are compared by value, so another spelling of the same byte is no
        // change. If either side is no byte, the texts themselves are compared.
        changed = byte && was ? *byte != *was : text != before;
    }
    // From here on each setter may raise itemChanged, which the handler ignores while marking_ is
    // set.
    const bool wasMarking = std::exchange(marking_, true);
    QFont font = StringGridEEPROM->font();
    font.setBold(changed);
    item->setFont(font);
    if (invalid) {
        item->setBackground(kInvalidBackground);
        item->setForeground(kInvalidText);
    } else {
        item->setBackground(changed ? QBrush(kChangedBackground) : QBrush());
        item->setForeground(QBrush());
    }
    item->setData(Qt::UserRole, changed ? 1 : 0);
    item->setData(Qt::UserRole + 1, invalid ? 1 : 0);
    marking_ = wasMarking;
}

void EepromPage::ShowAsciiRow(int row) {
    QString text;
    for (int c = 0; c < 16; ++c) text += AsciiOf(CellByte(ToStd(CellText(row * 16 + c))));
    StringGridEEPROMAscii->item(row, 0)->setText(text);
}

// Sums the cells as they would be if the text being typed were accepted; a negative typingIndex
// means no edit is open. If a cell from 0x11 to 0x33 is no byte, nothing is computed and the old
// caption turns grey. A running read has no baseline, so incoming bytes do not move the caption.
void EepromPage::ShowLiveChecksum(int typingIndex, const QString& typingText) {
    // Before the first read or load the grid has no checksum to follow.
    if (!baseline_) return;
    EepromCells cells = GridCells();
    if (typingIndex >= 0) cells[static_cast<std::size_t>(typingIndex)] = ToStd(typingText);
    for (int i = 0x11; i <= 0x33; ++i) {
        if (CellByte(cells[static_cast<std::size_t>(i)])) continue;
        // The caption keeps the last checksum, greyed: it is not that of the cells as they are.
        ShowChecksumStale(QStringLiteral("Cell %1 holds no byte: the checksum shown is that of earlier cells")
                              .arg(ToQ(CellName(i))));
        return;
    }
    ShowChecksumStale(QString());
    PanelEE_CRC->setText(ToQ(ChecksumCaption(EepromChecksum(cells))));
}

void EepromPage::ShowChecksumStale(const QString& why) {
    const bool stale = !why.isEmpty();
    PanelEE_CRC->setToolTip(stale ? why : QString::fromLatin1(kChecksumToolTip));
    // The tooltip above is set each time, because the cell it names can change while the caption
    // stays stale. The style sheet changes only when the state itself does.
    if (PanelEE_CRC->property("stale").toBool() == stale) return;
    PanelEE_CRC->setProperty("stale", stale);
    PanelEE_CRC->setStyleSheet(stale ? QStringLiteral("QLabel { color: gray; font-style: italic; }")
                                     : QString());
}

EepromCells EepromPage::GridCells() const {
    EepromCells cells;
    for (int i = 0; i < 256; ++i) cells[static_cast<std::size_t>(i)] = ToStd(CellText(i));
    return cells;
}

void EepromPage::SetGridCells(const EepromCells& cells) {
    // SetCellText keeps these changes from counting as edits; the caller decides what happens to
    // gridEdited_ and the baseline.
    for (int i = 0; i < 256; ++i) SetCellText(i, ToQ(cells[static_cast<std::size_t>(i)]));
}

// ---------------------------------------------------------------------------------------------------------
// Handlers

uint8_t EepromPage::AddressedNode() const {
    // The node id (0..255) reaches its node as a source address does.
    return NodeIdOfSourceAddress(static_cast<uint8_t>(SpinEditNodeID->value()));
}

void EepromPage::SpinEditNodeIDChange() {
    jobs_.SetNode(AddressedNode());
}

void EepromPage::FollowNode(int node) {
    if (AddressedNode() != node) SpinEditNodeID->setValue(node);
}

// Progress of jobs that other pages started arrives here too and is ignored while running_ is
// None. Both Write and ReadBack count on the Write button.
void EepromPage::ShowProgress(int done, int) {
    // The caption counts the bytes done so far, as the status bar does: "0/255" up to "255/255".
    if (running_ == Running::None) return;
    (running_ == Running::Read ? btnEERead : btnEEWrite)
        ->setText(QStringLiteral("%1/255").arg(std::min(done, 255)));
}

void EepromPage::btnEEReadClick() {
    jobs_.Require();
    if (gridEdited_ &&
        !Dialogs().Question(WithoutMnemonic(btnEERead->text()), QString::fromLatin1(kDiscardEditsText)))
        return;
    // A cell being edited ends now, and no cell can be edited while the device's bytes come in: the grid
    // never holds a mix of both.
    StringGridEEPROM->setCurrentIndex(QModelIndex());
    StringGridEEPROM->setEditTriggers(QAbstractItemView::NoEditTriggers);
    EepromCells unread;
    unread.fill("##");
    baseline_.reset();
    // The placeholders of a read that runs are no bad cells, also those a stopped read left marked.
    running_ = Running::Read;
    SetGridCells(unread);
    for (int i = 0; i < 256; ++i) MarkCell(i);
    gridEdited_ = false;
    btnEERead->setText(QStringLiteral("0/255"));
    // A file holds what a read brought, never a grid that is still being filled.
    btnEESave->setEnabled(false);

    using Cell = std::pair<int, std::string>;
    auto cells = std::make_shared<JobOutbox<Cell>>(this, [this](std::vector<Cell>& batch) {
        for (const auto& [index, text] : batch) SetCellText(index, ToQ(text));
    });
    jobs_.Start(
        QStringLiteral("EEPROM Read"),
        [cells](const DeviceJob& job) {
            return EepromRead(job.Sdo(), job.control, [&](int i, const std::string& text) {
                cells->Push({i, text});
            });
        },
        [this, cells](const EepromReadResult& read) {
            cells->Flush();
            TakeBaseline();
            for (int i = 0; i < read.BytesRead; ++i)
                device_[static_cast<std::size_t>(i)] = CellByte(read.Cells[static_cast<std::size_t>(i)]);
            if (read.Cancelled)
                jobs_.Note(ToQ(EepromReadCancelledText(read)));
            else if (read.RangeError)
                ShowErrorMessage(ToQ(read.Error));
            else if (!read.Error.empty())
                ShowMessage(MessageKind::Error,
                            ToQ(read.Failure ? WithAbortCodeOf(read.Error, *read.Failure) : read.Error));
            // The checksum block ends at byte 0x33; a read that stopped before it has no checksum.
            PanelEE_CRC->setText(read.ChecksumAvailable() ? ToQ(ChecksumCaption(EepromChecksum(read.Cells)))
                                                          : QString::fromUtf8(kNoChecksumCaption));
            ShowChecksumStale(QString());
        },
        [this] {
            running_ = Running::None;
            btnEERead->setText(QString::fromLatin1(kReadCaption));
            btnEESave->setEnabled(true);
            StringGridEEPROM->setEditTriggers(QAbstractItemView::AllEditTriggers);
        });
}

namespace {

// What an EEPROM Write job did: the write, and the read-back after a write that completed.
struct EepromWriteRun {
    WriteReport Report;
    // Empty when the write did not complete, since then no read-back is started.
    std::optional<VerifyOutcome> ReadBack;
};

} // namespace

// Only asks; the caller acts on the answer through StopWrite. The text names writingTo_, the node
// noted when the write started.
bool EepromPage::AskToStopWrite() const {
    return Dialogs().Question(
        QString::fromLatin1(kWriteQuestionCaption),
        QStringLiteral("Bytes 01..FF are being written to node %1. Stop the write and close the window?\n\n"
                       "Yes stops it between two bytes and shows which bytes the device holds; No lets it "
                       "go on and keeps the window open.")
            .arg(writingTo_));
}

// Returns at once, while the job is still stopping. ShowWriteRun takes the callback and calls it
// after the outcome has been shown.
void EepromPage::StopWrite(std::function<void()> shown) {
    stopped_ = std::move(shown);
    jobs_.Cancel();
}

void EepromPage::btnEEWriteClick() {
    jobs_.Require();
    // Every cell is checked before the first byte goes out: a bad cell stops the write with nothing sent.
    const EepromCells cells = GridCells();
    const std::array<uint8_t, 256> bytes = CheckWriteCells(cells);
    // What will change on the device, and the question whether to go on.
    const std::vector<std::string> preview =
        EepromPreviewLines(PreviewEepromWrite(device_, bytes), jobs_.Node());
    if (!Dialogs().Question(QString::fromLatin1(kWriteQuestionCaption), Lines(preview))) return;
    running_ = Running::Write;
    writingTo_ = jobs_.Node();
    stopped_ = nullptr;
    btnEEWrite->setText(QStringLiteral("0/255"));
    // The moment the last byte is confirmed: the read-back follows in the same job.
    auto written = std::make_shared<JobOutbox<bool>>(this, [this](std::vector<bool>&) {
        running_ = Running::ReadBack;
        jobs_.Note(QStringLiteral("Reading back"));
    });
    jobs_.Start(
        QStringLiteral("EEPROM Write"),
        [bytes, written](const DeviceJob& job) {
            EepromWriteRun run;
            const SdoClient sdo = job.Sdo();
            run.Report = EepromWrite(sdo, bytes, job.control);
            // Every byte the device confirmed is read back and compared, as "J1939 Write" does.
            if (run.Report.Complete()) {
                written->Push(true);
                run.ReadBack = VerifyWrite(sdo, run.Report, job.control);
            }
            return run;
        },
        [this, cells](const EepromWriteRun& run) {
            ShowWriteRun(run.Report, run.ReadBack ? &*run.ReadBack : nullptr, cells);
        },
        [this] {
            running_ = Running::None;
            btnEEWrite->setText(QString::fromLatin1(kWriteCaption));
        });
}

void EepromPage::ShowWriteRun(const WriteReport& written, const VerifyOutcome* readBack,
                              const EepromCells& cells) {
    // The window closes after this when the user stopped the write to close it.
    const std::function<void()> shown = std::exchange(stopped_, nullptr);
    const WriteReport report = WithAbortCodes(written);
    for (const WriteStep& step : report.Steps) {
        std::optional<uint8_t>& known = device_[step.Subindex];
        if (step.State == StepState::Written)
            known = static_cast<uint8_t>(step.Value);
        else if (step.State == StepState::NotConfirmed)
            known.reset();
    }
    if (readBack) {
        for (const VerifyMismatch& m : readBack->Mismatches) {
            std::optional<uint8_t>& known = device_[m.Subindex];
            known = m.Read <= 0xFF ? std::optional<uint8_t>(static_cast<uint8_t>(m.Read)) : std::nullopt;
        }
    }
    for (const WriteStep& step : report.Steps)
        if (!step.Error.empty()) emit memoLine(ToQ(step.Error));

    // What the device holds now, byte by byte: one box; after a complete write, what the read-back found.
    QStringList lines;
    for (const std::string& line : EepromWriteLines(report)) lines << ToQ(line);
    MessageKind kind = report.Cancelled ? MessageKind::Information : MessageKind::Error;
    if (report.Complete()) {
        gridEdited_ = false; // the device holds the grid now
        // Marks now show what differs from the device again.
        if (GridCells() == cells) TakeBaseline();
        QString outcome = QStringLiteral("Written and verified");
        if (readBack && readBack->Cancelled)
            outcome = QStringLiteral("Written; the read-back was cancelled after %1 of %2 bytes")
                          .arg(readBack->Checked)
                          .arg(report.Steps.size());
        // At most 32 of the bytes that differ are listed.
        const QStringList problems = readBack ? ReadBackLines(*readBack, EepromVerifyFailureText, "bytes",
                                                              EepromMismatchText, QStringLiteral("  "), 32)
                                              : QStringList();
        if (problems.isEmpty()) {
            jobs_.Note(outcome);
            lines << outcome;
            kind = MessageKind::Information;
        } else {
            lines = problems;
            kind = MessageKind::Error;
        }
        // A box only for what went wrong, or for a window that closes now and would take the status bar
        // along.
        if (problems.isEmpty() && !shown) return;
    } else {
        jobs_.Note(lines.front());
    }
    ShowMessage(kind, lines.join(QLatin1Char('\n')));
    if (shown) shown();
}

// Works before the first read or load too, unlike the live checksum. The stale mark is cleared
// last, so it stays if computing the sum throws.
void EepromPage::PanelEE_CRCClick() {
    PanelEE_CRC->setText(ToQ(ChecksumCaption(EepromChecksum(GridCells()))));
    ShowChecksumStale(QString());
}

void EepromPage::btnEESaveClick() {
    // "node 5 2026-12-16.mch": the addressed node and today.
    const QString preset =
        QStringLiteral("node %1 %2.mch").arg(jobs_.Node()).arg(QDate::currentDate().toString(Qt::ISODate));
    const QString file = Dialogs().SaveFileName(this, preset);
    if (file.isEmpty()) return;
    SaveImage(QFile::encodeName(file).toStdString(), GridCells());
    // Reached only when SaveImage did not throw, so a failed save keeps the question before the
    // next read. The baseline stays as it is: the marks still show what differs from the last read
    // or load.
    gridEdited_ = false;
}

void EepromPage::btnEELoadClick() {
    const QStringList filters = DialogFilters(QString::fromLatin1(kOpenFilter));
    // The index counts from 1 and the list from 0, so 2 picks the second filter, the one for
    // *.mch.
    const QString file = Dialogs().OpenFileName(this, filters, filters.value(kOpenFilterIndex - 1));
    if (file.isEmpty()) return;
    EepromCells cells;
    try {
        // The file is loaded into a local copy, so a file that cannot be read leaves the grid
        // untouched. Exceptions of other types go on to RunGuarded.
        cells = LoadImage(QFile::encodeName(file).toStdString());
    } catch (const FileAccessError& error) {
        ShowMessage(MessageKind::Warning, QString::fromUtf8(error.what()));
        return;
    }
    // device_ is not touched: a file says nothing about the node, and the preview of the next
    // write still compares with what the device is known to hold.
    SetGridCells(cells);
    gridEdited_ = false;
    TakeBaseline();
    // Must follow TakeBaseline, because without a baseline ShowLiveChecksum returns at once and
    // the caption would keep the old sum.
    ShowLiveChecksum();
}
