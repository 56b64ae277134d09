#pragma once
// The J1939 page: find a transmitter by its address claim, read its J1939 configuration and identity, change
// the configuration, write it back and read it back. Every device operation runs as a job of DeviceJobs.
// After a read the live panel shows the measurement the transmitter sends; after a verified write, the new
// one arriving.
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/config.h"
#include "device/transmitter.h"
#include "ui/devicejobs.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTableWidget;
class QVBoxLayout;
class LivePanel;
class SpinEdit;

class J1939Page : public QWidget {
    Q_OBJECT

public:
    J1939Page(DeviceJobs& jobs, Clock& clock, QWidget* parent = nullptr);

    void SetServiceAccessCode(const ServiceAccessCode& code) { code_ = code; }
    // How long discovery listens for an address claim (5000 ms; tests shorten it).
    void SetDiscoveryWindowMs(uint32_t ms) { discoveryMs_ = ms; }

    // Start-up: the maker's logo, the empty value cells of the list view, the PGN list from the catalogue
    // with its first item selected.
    void SetLogo(const QPixmap& logo);
    void ClearListValues();
    void FillPgnList();
    // Activation: the focus goes to "Find Device" when it can take it.
    void FocusFindDevice();
    // Addresses a transmitter chosen from those on the bus: one whose claim was heard (sourceAddress >= 0)
    // as "Find Device" addresses what it found, one that only answered a scan by its node. The page is
    // cleared (what it showed belongs to the node addressed before) and "J1939 Read" is offered.
    void AddressTransmitter(int sourceAddress, int node);
    LivePanel& Live() const { return *live_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct GroupColumns;

    // The page: the device area above, the configuration below (its identity list, the NAME and identifier
    // groups, the PGN/SPN group and the live panel).
    void Build();
    void BuildDeviceArea(QVBoxLayout* page);
    QTableWidget* BuildIdentityList();
    void BuildFieldGroups(QVBoxLayout* lower, GroupColumns& columns);
    QGroupBox* BuildPgnGroup(GroupColumns& columns);
    void LineUpColumns(const GroupColumns& columns);
    void ConnectHandlers();

    // Handlers.
    void btnFindDeviceClick();
    void SpinEditSAChange();
    void btnJ1939ReadClick();
    void ComboBoxPGNChange();
    void ComboBoxSPNChange();
    void SpinEditTRRChange();
    void btnJ1939WriteClick();
    void ListViewEnter();
    // Returns the page to its state before a read.
    void ClearJ1939View();

    void DeviceFound(const std::optional<uint8_t>& sourceAddress);
    // What a read of node brought: the fields of the NAME and the identifier (empty unless the block is
    // complete), the identity rows, the PGN and SPN, the rate.
    void ShowRead(const ReadOutcome& read, uint8_t node);
    void ShowFields(const TransmitterConfig& config, bool complete);
    void ShowIdentity(const ReadOutcome& read);
    void ShowPgnAndSpn(const TransmitterConfig& config);
    void ShowRate(const std::optional<uint16_t>& rate);
    // The values to write, read strictly from the controls; raises for text that is no number in range.
    TransmitterConfig RequestedConfig() const;
    void SetListValue(int row, const QString& text);
    void MakeRoomForLivePanel();

    DeviceJobs& jobs_;
    DeviceControls controls_;
    ServiceAccessCode code_{};
    uint32_t discoveryMs_ = 5000;

    QPushButton* btnFindDevice;
    QLabel* Label12;
    SpinEdit* SpinEditSA;
    QPushButton* btnJ1939Read;
    QPushButton* btnJ1939Write;
    QLabel* imgVexlor;
    QScrollArea* ScrollBox1;
    QTableWidget* ListView;
    QCheckBox* cbArbitraryAddressCapable;
    // The edit of each NAME and identifier field the page changes, in the order of the page.
    struct FieldEditor {
        J1939Field Field;
        SpinEdit* Edit;
    };
    std::vector<FieldEditor> fieldEdits_;
    QLineEdit* edPDUFormatSpecific;
    QComboBox* ComboBoxPGN;
    QComboBox* ComboBoxSPN;
    SpinEdit* SpinEditTRR;
    QLabel* lblDefaultTRR;
    Clock& clock_;
    LivePanel* live_;
    // The source address the transmitter sends from, as read: a new one written applies when it restarts.
    uint8_t sendingFrom_ = 0;
    bool grown_ = false;
};
