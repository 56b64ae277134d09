#include "ui/transmitterspanel.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "device/config.h"
#include "device/transmitter.h"
#include "ui/appdialogs.h"
#include "ui/controls.h"
#include "util/text.h"

namespace {

// The reply window of the scan and of each identity read.
constexpr uint16_t kScanTimeoutMs = 150;

QString Optional32(const std::optional<uint32_t>& value, bool hex) {
    if (!value) return QStringLiteral("?");
    return hex ? ToQ(HexText(*value, 8)) : QString::number(*value);
}

} // namespace

TransmittersPanel::TransmittersPanel(DeviceJobs& jobs, QWidget* parent)
    : QGroupBox(QStringLiteral("Transmitters on the Bus"), parent), jobs_(jobs) {
    setObjectName(QStringLiteral("GroupBoxTransmitters"));
    Build();
    controls_.Add(btnFindAll);
    controls_.Add(btnScanNodes);
    controls_.Add(btnAddressTransmitter, false);
    connect(&jobs_, &DeviceJobs::busyChanged, this, [this](bool busy) { controls_.SetBusy(busy); });

    connect(btnFindAll, &QPushButton::clicked, this, Guarded(this, &TransmittersPanel::btnFindAllClick));
    connect(btnScanNodes, &QPushButton::clicked, this, Guarded(this, &TransmittersPanel::btnScanNodesClick));
    connect(btnAddressTransmitter, &QPushButton::clicked, this,
            Guarded(this, &TransmittersPanel::btnAddressTransmitterClick));
    connect(TableTransmitters, &QTableWidget::itemSelectionChanged, this, [this] {
        controls_.Allow(btnAddressTransmitter, !TableTransmitters->selectedItems().isEmpty());
    });
    connect(TableTransmitters, &QTableWidget::cellDoubleClicked, this, [this](int, int) {
        if (btnAddressTransmitter->isEnabled()) btnAddressTransmitter->click();
    });
}

void TransmittersPanel::Build() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(4);
    TableTransmitters = ResultTable("TableTransmitters", {"SA", "Node", "NAME", "Vendor ID", "Product Code",
                                                          "Revision", "Serial Number"});
    TableTransmitters->setSelectionMode(QAbstractItemView::SingleSelection);
    TableTransmitters->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    TableTransmitters->setMinimumHeight(5 * (fontMetrics().height() + 6));
    TableTransmitters->setToolTip(QStringLiteral("The transmitters found; a double click addresses one"));
    layout->addWidget(TableTransmitters, 1);

    btnFindAll = Named(new QPushButton(QStringLiteral("&Find All")), "btnFindAll");
    btnFindAll->setToolTip(QStringLiteral("Request the address claims and list every claimant"));
    btnScanNodes = Named(new QPushButton(QStringLiteral("S&can Nodes")), "btnScanNodes");
    btnScanNodes->setToolTip(QStringLiteral("Ask nodes 0..127 for their identity (object 1018)"));
    btnAddressTransmitter = Named(new QPushButton(QStringLiteral("&Address")), "btnAddressTransmitter");
    btnAddressTransmitter->setToolTip(QStringLiteral("Address the chosen transmitter (or double-click it)"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnFindAll);
    buttons->addWidget(btnScanNodes);
    buttons->addStretch(1);
    buttons->addWidget(btnAddressTransmitter);
    layout->addLayout(buttons);
}

template <class Item>
void TransmittersPanel::TakeFound(uint32_t driverStatus, bool cancelled, const std::vector<Item>& found,
                                  std::vector<Item>& part, const QString& none, const QString& some) {
    if (driverStatus != 0) {
        ShowMessage(MessageKind::Error, ToQ(DriverStatusText(driverStatus)));
        return;
    }
    // A cancelled search keeps what was there: it may have missed transmitters.
    if (cancelled) return;
    part = found;
    Rebuild();
    jobs_.Note(part.empty() ? none : some.arg(part.size()));
}

QList<QWidget*> TransmittersPanel::TabOrder() const {
    return {TableTransmitters, btnFindAll, btnScanNodes, btnAddressTransmitter};
}

void TransmittersPanel::btnFindAllClick() {
    jobs_.Require();
    const uint32_t windowMs = listenMs_;
    struct Found {
        std::vector<Claimant> Claimants;
        uint32_t RequestStatus = 0;
        bool Cancelled = false;
    };
    jobs_.Start(
        WithoutMnemonic(btnFindAll->text()),
        [windowMs](const DeviceJob& job) {
            Found found;
            found.Claimants = DiscoverAll(job.bus, windowMs, true, job.control, &found.RequestStatus);
            found.Cancelled = job.control.Cancelled();
            return found;
        },
        [this](const Found& found) {
            TakeFound(found.RequestStatus, found.Cancelled, found.Claimants, claimants_,
                      QStringLiteral("No address claim heard"), QStringLiteral("%1 claimants heard"));
        });
}

void TransmittersPanel::btnScanNodesClick() {
    jobs_.Require();
    jobs_.Start(
        WithoutMnemonic(btnScanNodes->text()),
        [](const DeviceJob& job) { return ScanNodes(job.bus, 0, 127, kScanTimeoutMs, job.control); },
        [this](const ScanResult& scan) {
            TakeFound(scan.DriverStatus, scan.Cancelled, scan.Nodes, scanned_,
                      QStringLiteral("No node answered the scan"),
                      QStringLiteral("%1 nodes answered the scan"));
        });
}

void TransmittersPanel::btnAddressTransmitterClick() {
    const int r = TableTransmitters->currentRow();
    if (r < 0 || r >= static_cast<int>(rows_.size())) return;
    const Row& row = rows_[static_cast<std::size_t>(r)];
    emit transmitterChosen(row.SourceAddress ? *row.SourceAddress : -1, row.Node);
}

void TransmittersPanel::Rebuild() {
    rows_.clear();
    const auto identityOf = [this](uint8_t node) -> std::optional<ScannedNode> {
        for (const ScannedNode& n : scanned_)
            if (n.NodeId == node) return n;
        return std::nullopt;
    };
    for (const Claimant& c : claimants_) {
        Row row;
        row.SourceAddress = c.SourceAddress;
        row.Node = NodeIdOfSourceAddress(c.SourceAddress);
        row.Name = c.Name;
        row.Identity = identityOf(row.Node);
        rows_.push_back(row);
    }
    for (const ScannedNode& n : scanned_) {
        const bool claimed = std::any_of(rows_.begin(), rows_.end(), [&](const Row& row) {
            return row.SourceAddress && row.Node == n.NodeId;
        });
        if (claimed) continue;
        Row row;
        row.Node = n.NodeId;
        row.Identity = n;
        rows_.push_back(row);
    }
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
        if (a.Node != b.Node) return a.Node < b.Node;
        return a.SourceAddress.value_or(0) < b.SourceAddress.value_or(0);
    });

    TableTransmitters->clearContents();
    TableTransmitters->setRowCount(static_cast<int>(rows_.size()));
    for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
        const Row& row = rows_[static_cast<std::size_t>(r)];
        QStringList cells;
        cells << (row.SourceAddress ? QString::number(*row.SourceAddress) : QStringLiteral("-"))
              << QString::number(row.Node) << (row.Name ? ToQ(HexText(*row.Name, 16)) : QStringLiteral("-"));
        if (row.Identity) {
            const ScannedNode& id = *row.Identity;
            cells << Optional32(id.VendorId, true) << Optional32(id.ProductCode, false)
                  << (id.Revision ? ToQ(RevisionText(*id.Revision)) : QStringLiteral("?"))
                  << Optional32(id.SerialNumber, false);
        } else {
            cells << QStringLiteral("-") << QStringLiteral("-") << QStringLiteral("-") << QStringLiteral("-");
        }
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (row.Identity && !row.Identity->Error.empty())
                item->setToolTip(ToQ(row.Identity->AbortCode
                                         ? WithAbortCode(row.Identity->Error, *row.Identity->AbortCode)
                                         : row.Identity->Error));
            TableTransmitters->setItem(r, c, item);
        }
    }
    controls_.Allow(btnAddressTransmitter, !TableTransmitters->selectedItems().isEmpty());
}
