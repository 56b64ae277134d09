#pragma once
// Every transmitter on the bus, on the development page: the claimants of a J1939 address heard after the
// request for address claims ("Find All"), and the CANopen nodes that answer a scan of nodes 0..127 with
// their identity ("Scan Nodes"), one row per transmitter where a claim and a node meet (the claimant's node
// is its source address AND 0x7F). Both are device jobs and can be cancelled. Choosing a row ("Address" or a
// double click) addresses the transmitter: a claimant as "Find Device" addresses what it found, a scanned
// node by its node id.
#include <QGroupBox>
#include <QList>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/discovery.h"
#include "device/scan.h"
#include "ui/devicejobs.h"

class QPushButton;
class QTableWidget;

class TransmittersPanel : public QGroupBox {
    Q_OBJECT

public:
    TransmittersPanel(DeviceJobs& jobs, QWidget* parent = nullptr);

    // How long "Find All" listens after its request (1500 ms; tests shorten it).
    void SetListenWindowMs(uint32_t ms) { listenMs_ = ms; }

    // One row of the table.
    struct Row {
        std::optional<uint8_t> SourceAddress; // a claim was heard
        uint8_t Node = 0;
        std::optional<uint64_t> Name;
        std::optional<ScannedNode> Identity; // the node answered the scan
    };
    const std::vector<Row>& Rows() const { return rows_; }
    // Its controls in the order Tab takes them: the table, then the buttons below it.
    QList<QWidget*> TabOrder() const;

signals:
    // A transmitter was chosen: the source address of its claim (-1 for a node that only answered the scan)
    // and the node that reaches it.
    void transmitterChosen(int sourceAddress, int node);

private:
    void Build();
    void btnFindAllClick();
    void btnScanNodesClick();
    void btnAddressTransmitterClick();
    // What a search found becomes its part of the table (claimants or scanned nodes), with a note that says
    // how many (none, or some with the count), unless the driver refused the search's request or it was
    // cancelled.
    template <class Item>
    void TakeFound(uint32_t driverStatus, bool cancelled, const std::vector<Item>& found,
                   std::vector<Item>& part, const QString& none, const QString& some);
    void Rebuild();

    DeviceJobs& jobs_;
    DeviceControls controls_;
    uint32_t listenMs_ = 1500;
    std::vector<Claimant> claimants_;
    std::vector<ScannedNode> scanned_;
    std::vector<Row> rows_;

    QTableWidget* TableTransmitters;
    QPushButton* btnFindAll;
    QPushButton* btnScanNodes;
    QPushButton* btnAddressTransmitter;
};
