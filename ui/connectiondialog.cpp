#include "ui/connectiondialog.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTextLayout>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "can/busspec.h"
#include "can/virtualbus.h"
#include "ui/appdialogs.h"
#include "ui/controls.h"
#include "util/bitrate.h"

namespace {

// What an entry opens: a bus setting, or one of the entries whose setting comes from the fields below.
constexpr int kBusRole = Qt::UserRole;
// The whole reason why a plugin cannot be used, on the row that shows it wrapped.
constexpr int kReasonRole = Qt::UserRole + 1;

// The text in lines no wider than width, broken where Qt's text layout breaks them (between words, and
// within a word only when it is wider than the line).
QString InLines(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines.join(u'\n');
}
const QString kVirtualEntry = QStringLiteral("virtualcan:");
const QString kLibraryEntry = QStringLiteral("library:");
// The simulated transmitter claims its address every 2 s, so that the listening "Find Device" finds it.
const QString kSimEntry = QStringLiteral("sim:claim=2000");

} // namespace

ConnectionDialog::ConnectionDialog(const BusChoice& current, QWidget* parent)
    : QDialog(parent), current_(current) {
    setObjectName(QStringLiteral("ConnectionDialog"));
    setWindowTitle(QStringLiteral("Connect to a bus"));
    Build();
    connect(&lister_, &QFutureWatcher<std::vector<AdapterPlugin>>::finished, this, [this] {
        Fill(lister_.result());
        listed_ = true;
        emit adaptersListed();
    });
    Refresh();
}

ConnectionDialog::~ConnectionDialog() {
    lister_.waitForFinished();
}

void ConnectionDialog::Build() {
    auto* layout = new QVBoxLayout(this);
    treeBuses = Named(new QTreeWidget, "treeBuses");
    treeBuses->setColumnCount(2);
    treeBuses->setHeaderLabels({QStringLiteral("Bus"), QStringLiteral("Description")});
    treeBuses->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    treeBuses->setRootIsDecorated(true);

    treeBuses->setMinimumSize(560, 260);
    treeBuses->setToolTip(QStringLiteral("The bus to open; a double click connects"));
    layout->addWidget(treeBuses);

    auto* fields = new QFormLayout;
    auto* virtualRow = new QHBoxLayout;
    edVirtualHost = Named(new QLineEdit(QStringLiteral("127.0.0.1")), "edVirtualHost");
    SpinEditVirtualPort = Named(new QSpinBox, "SpinEditVirtualPort");
    SpinEditVirtualPort->setRange(1, 65535);
    SpinEditVirtualPort->setValue(kVirtualBusDefaultPort);
    cbVirtualChannel = Named(new QComboBox, "cbVirtualChannel");
    cbVirtualChannel->addItems({QStringLiteral("can0"), QStringLiteral("can1")});
    edVirtualHost->setToolTip(
        QStringLiteral("Host name or IP address of the program that hosts the virtual bus"));
    SetRangeToolTip(SpinEditVirtualPort, QStringLiteral("TCP port of the virtual bus"));
    cbVirtualChannel->setToolTip(QStringLiteral("The virtual bus's channel to join, can0 or can1"));
    virtualRow->addWidget(edVirtualHost, 1);
    virtualRow->addWidget(new QLabel(QStringLiteral("Port")));
    virtualRow->addWidget(SpinEditVirtualPort);
    virtualRow->addWidget(new QLabel(QStringLiteral("Channel")));
    virtualRow->addWidget(cbVirtualChannel);
    fields->addRow(QStringLiteral("Virtual bus host"), virtualRow);
    auto* libraryRow = new QHBoxLayout;
    edLibrary = Named(new QLineEdit, "edLibrary");
    edLibrary->setPlaceholderText(QStringLiteral("path of a driver library (.so)"));
    edLibrary->setToolTip(QStringLiteral(
        "Full path of a PCAN-Light compatible driver library (CAN_Init, CAN_Read, CAN_Write, ...)"));
    btnBrowseLibrary = Named(new QPushButton(QStringLiteral("&Browse ...")), "btnBrowseLibrary");
    btnBrowseLibrary->setToolTip(QStringLiteral("Choose the driver library's file"));
    libraryRow->addWidget(edLibrary, 1);
    libraryRow->addWidget(btnBrowseLibrary);
    fields->addRow(QStringLiteral("Driver library"), libraryRow);
    cbBitRate = Named(new QComboBox, "cbBitRate");
    for (uint32_t rate : OfferedBitRates()) cbBitRate->addItem(ToQ(BitRateText(rate)), rate);
    const int rateIndex = cbBitRate->findData(current_.BitRate);
    cbBitRate->setCurrentIndex(rateIndex >= 0 ? rateIndex : cbBitRate->findData(kDefaultBitRate));
    cbBitRate->setToolTip(QStringLiteral(
        "The bus's bit rate (the rates of CiA 301); J1939 runs at 250 kbit/s, since J1939-14 also at 500"));
    fields->addRow(QStringLiteral("Bit rate"), cbBitRate);
    layout->addLayout(fields);

    lblConnectState = Named(new QLabel, "lblConnectState");
    lblConnectState->setWordWrap(true);
    lblConnectState->setTextFormat(Qt::PlainText);
    layout->addWidget(lblConnectState);

    auto* buttons = new QHBoxLayout;
    btnRefresh = Named(new QPushButton(QStringLiteral("&Refresh")), "btnRefresh");
    btnRefresh->setToolTip(QStringLiteral("Ask the CAN plugins again for their interfaces"));
    btnConnect = Named(new QPushButton(QStringLiteral("&Connect")), "btnConnect");
    btnConnect->setToolTip(
        QStringLiteral("Open the chosen bus at the bit rate; the bus that is open now stays if it fails"));
    btnDisconnect = Named(new QPushButton(QStringLiteral("&Disconnect")), "btnDisconnect");
    btnDisconnect->setToolTip(QStringLiteral("Close the window's bus"));
    btnClose = Named(new QPushButton(QStringLiteral("C&lose")), "btnClose");
    btnClose->setToolTip(QStringLiteral("Close this dialog; the bus stays as it is"));
    btnConnect->setDefault(true);
    buttons->addWidget(btnRefresh);
    buttons->addStretch(1);
    buttons->addWidget(btnConnect);
    buttons->addWidget(btnDisconnect);
    buttons->addWidget(btnClose);
    layout->addLayout(buttons);

    // The description column changes with the first column and with the view's width.
    connect(treeBuses->header(), &QHeaderView::sectionResized, this, [this] { WrapReasons(); });
    treeBuses->viewport()->installEventFilter(this);
    connect(treeBuses, &QTreeWidget::currentItemChanged, this, [this] { SelectionChanged(); });
    connect(treeBuses, &QTreeWidget::itemDoubleClicked, this, [this] { btnConnect->click(); });
    connect(btnBrowseLibrary, &QPushButton::clicked, this, [this] { BrowseLibrary(); });
    connect(edLibrary, &QLineEdit::textChanged, this, [this] { SelectionChanged(); });
    connect(btnRefresh, &QPushButton::clicked, this, &ConnectionDialog::Refresh);
    connect(btnConnect, &QPushButton::clicked, this, [this] {
        const BusChoice choice = Choice();
        if (choice.Bus.empty()) return;
        lblConnectState->setText(
            QStringLiteral("Connecting to %1 ...").arg(ToQ(BusSpecForMessages(choice.Bus))));
        emit connectRequested(choice);
    });
    connect(btnDisconnect, &QPushButton::clicked, this, [this] {
        lblConnectState->clear();
        emit disconnectRequested();
    });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
}

void ConnectionDialog::Refresh() {
    if (lister_.isRunning()) return;
    listed_ = false;
    btnRefresh->setEnabled(false);
    lblConnectState->setText(QStringLiteral("Looking for adapters ..."));
    // Asking the plugins may load vendor libraries: not on the GUI thread.
    lister_.setFuture(QtConcurrent::run([] { return ListAdapters(); }));
}

QTreeWidgetItem* ConnectionDialog::AddBus(QTreeWidgetItem* parent, const QString& name,
                                          const QString& description, const QString& bus) {
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(treeBuses);
    item->setText(0, name);
    item->setText(1, description);
    item->setToolTip(1, description);
    item->setData(0, kBusRole, bus);
    return item;
}

void ConnectionDialog::Fill(const std::vector<AdapterPlugin>& plugins) {
    const BusChoice selected = Choice();
    treeBuses->clear();
    const std::string& setting = current_.Bus;
    const bool simulated = setting == "sim" || setting.starts_with("sim:");
    simItem_ = AddBus(nullptr, QStringLiteral("Simulated transmitter"), ToQ(kSimBusText),
                      simulated ? ToQ(setting) : kSimEntry);
    virtualItem_ = AddBus(nullptr, QStringLiteral("Virtual bus"), ToQ(kVirtualBusText), kVirtualEntry);
    libraryItem_ = AddBus(nullptr, QStringLiteral("Driver library"),
                          QStringLiteral("a library with the entries CAN_Init, CAN_Read, CAN_Write, ..."),
                          kLibraryEntry);
    for (const AdapterPlugin& plugin : plugins) {
        QTreeWidgetItem* group = AddBus(nullptr, ToQ(plugin.Name), ToQ(plugin.Description), QString());
        group->setFlags(Qt::ItemIsEnabled);
        group->setExpanded(true);
        if (!plugin.Loads) {
            // Greyed, with the plugin's whole reason: wrapped in the row below the plugin, and in the tool
            // tips of both rows.
            const QString reason = ToQ(plugin.Problem);
            QTreeWidgetItem* why = AddBus(group, QStringLiteral("cannot be used here"), reason, QString());
            why->setData(1, kReasonRole, reason);
            why->setFlags(Qt::NoItemFlags);
            why->setToolTip(0, reason);
            group->setFlags(Qt::NoItemFlags);
            group->setToolTip(0, reason);
            group->setToolTip(1, reason);
            continue;
        }
        if (plugin.Interfaces.empty())
            AddBus(group, QStringLiteral("no interfaces found"), QString(), QString())
                ->setFlags(Qt::NoItemFlags);
        for (const AdapterInterface& i : plugin.Interfaces)
            AddBus(group, ToQ(i.Name), ToQ(i.Description), ToQ(i.Bus));
    }
    WrapReasons();
    lblConnectState->clear();
    btnRefresh->setEnabled(true);
    if (!Select(selected.Bus.empty() ? setting : selected.Bus)) treeBuses->setCurrentItem(simItem_);
}

bool ConnectionDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == treeBuses->viewport() && event->type() == QEvent::Resize) WrapReasons();
    return QDialog::eventFilter(watched, event);
}

void ConnectionDialog::WrapReasons() {
    // The item view sizes a row to its text's lines but does not wrap them itself.
    const int margin = treeBuses->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, treeBuses) + 1;
    // The last column stretches to the view's width, which may change before the column follows.
    const QHeaderView* header = treeBuses->header();
    const int column =
        std::min(header->sectionSize(1), treeBuses->viewport()->width() - header->sectionPosition(1));
    const int width = std::max(column - 2 * margin, 120);
    for (QTreeWidgetItemIterator it(treeBuses); *it != nullptr; ++it) {
        const QString reason = (*it)->data(1, kReasonRole).toString();
        if (reason.isEmpty()) continue;
        const QString lines = InLines(reason, treeBuses->font(), width);
        if ((*it)->text(1) != lines) (*it)->setText(1, lines);
    }
}

bool ConnectionDialog::Select(const std::string& bus) {
    const QString wanted = ToQ(bus);
    QTreeWidgetItem* found = nullptr;
    if (wanted.startsWith(QStringLiteral("sim"))) found = simItem_;
    for (QTreeWidgetItemIterator it(treeBuses); *it != nullptr && found == nullptr; ++it)
        if ((*it)->data(0, kBusRole).toString() == wanted) found = *it;
    if (found == nullptr && wanted.startsWith(kVirtualEntry)) {
        try {
            const VirtualBusAddress address = ParseVirtualBusInterface(bus.substr(kVirtualEntry.size()));
            edVirtualHost->setText(ToQ(address.Host));
            SpinEditVirtualPort->setValue(address.Port);
            cbVirtualChannel->setCurrentIndex(address.Channel);
            found = virtualItem_;
        } catch (const std::exception&) {}
    }
    if (found == nullptr && !wanted.isEmpty() &&
        (wanted.contains(u'/') || wanted.endsWith(QStringLiteral(".so")))) {
        edLibrary->setText(wanted);
        found = libraryItem_;
    }
    if (found == nullptr) return false;
    treeBuses->setCurrentItem(found);
    return true;
}

BusChoice ConnectionDialog::Choice() const {
    BusChoice choice{std::string(), cbBitRate->currentData().toUInt()};
    const QTreeWidgetItem* item = treeBuses->currentItem();
    if (item == nullptr) return choice;
    const QString bus = item->data(0, kBusRole).toString();
    if (bus == kVirtualEntry)
        choice.Bus = ToStd(QStringLiteral("virtualcan:tcp://%1:%2/%3")
                               .arg(edVirtualHost->text().trimmed())
                               .arg(SpinEditVirtualPort->value())
                               .arg(cbVirtualChannel->currentText()));
    else if (bus == kLibraryEntry)
        choice.Bus = ToStd(edLibrary->text().trimmed());
    else
        choice.Bus = ToStd(bus);
    return choice;
}

void ConnectionDialog::SelectionChanged() {
    const QTreeWidgetItem* item = treeBuses->currentItem();
    const QString bus = item ? item->data(0, kBusRole).toString() : QString();
    const bool virtualBus = bus == kVirtualEntry;
    for (QWidget* w : std::initializer_list<QWidget*>{edVirtualHost, SpinEditVirtualPort, cbVirtualChannel})
        w->setEnabled(virtualBus);
    const bool library = bus == kLibraryEntry;
    edLibrary->setEnabled(library);
    btnBrowseLibrary->setEnabled(library && !waiting_);
    btnConnect->setEnabled(!waiting_ && !Choice().Bus.empty());
}

void ConnectionDialog::BrowseLibrary() {
    // The chooser has no loop of its own: the dialog may close under it (an open that succeeds, the window
    // closing), and the chooser goes with it.
    Dialogs().ChooseFileToOpen(
        this, {QStringLiteral("Driver libraries (*.so *.so.*)"), QStringLiteral("All files (*)")},
        QStringLiteral("Driver libraries (*.so *.so.*)"),
        [this](const QString& file) { edLibrary->setText(file); });
}

void ConnectionDialog::SetWaiting(bool waiting) {
    waiting_ = waiting;
    btnDisconnect->setEnabled(!waiting);
    SelectionChanged();
}

void ConnectionDialog::ShowConnected() {
    lblConnectState->clear();
    accept();
}

void ConnectionDialog::ShowFailed(const QString& message) {
    lblConnectState->setText(ErrorDisplayText(message));
}
