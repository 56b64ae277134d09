#pragma once
// The development page "Entwicklung": address-claim test frames, identifier and NAME decoders, service mode
// for one node or a range, node reset and object read, and the transmitters on the bus. The device tools run
// as jobs of DeviceJobs; their results go to the page's memo or into message boxes.
#include <QWidget>

#include "device/transmitter.h"
#include "ui/devicejobs.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class SpinEdit;
class TransmittersPanel;

class DevelopmentPage : public QWidget {
    Q_OBJECT

public:
    DevelopmentPage(DeviceJobs& jobs, QWidget* parent = nullptr);

    void SetServiceAccessCode(const ServiceAccessCode& code) { code_ = code; }
    // Adds one line at the end of the memo.
    void AppendMemo(const QString& line);
    TransmittersPanel& Transmitters() const { return *transmitters_; }

signals:
    // "von" or "bis" changed: the EEPROM page's node id applies again.
    void serviceRangeChanged();
    // A transmitter was chosen in the list of transmitters on the bus (see TransmittersPanel).
    void transmitterChosen(int sourceAddress, int node);

private:
    // The page: the address-claim group left, the service, NMT and object groups right, the transmitters on
    // the bus and the memo below.
    void Build();
    QGroupBox* BuildClaimGroup();
    QGroupBox* BuildServiceGroup();
    QGroupBox* BuildNmtGroup();
    QGroupBox* BuildObjectGroup();
    // The font of the fields that take hex digits.
    QFont HexFont() const;
    void ConnectHandlers();

    // Handlers.
    void btnSendOtherAddressClaimClick();
    void btnRequestForAddressClaimedClick();
    void btnDecodeIDClick();
    void btnDecodeNameClick();
    void CheckBoxSwitchMultiClick();
    void btnSwitchToServiceClick();
    void btnResetNodeClick();
    void btnODReadClick();

    void SendFrame(const QString& jobName, const tCanFrame& frame);
    void ReplaceMemo(const std::vector<std::string>& lines);

    DeviceJobs& jobs_;
    DeviceControls controls_;
    ServiceAccessCode code_{};

    QLineEdit* edOtherId;
    QLineEdit* edOtherSourceAddress;
    QLineEdit* edOtherName;
    QPushButton* btnSendOtherAddressClaim;
    QPushButton* btnRequestForAddressClaimed;
    QPushButton* btnDecodeID;
    QPushButton* btnDecodeName;
    QPushButton* btnSwitchToService;
    QCheckBox* CheckBoxSwitchMulti;
    SpinEdit* SpinEditSwitchServiceVon;
    SpinEdit* SpinEditSwitchServiceBis;
    QPushButton* btnResetNode;
    QLineEdit* edODIndex;
    QLineEdit* edODSubindex;
    QPushButton* btnODRead;
    QPlainTextEdit* Memo1;
    TransmittersPanel* transmitters_;
};
