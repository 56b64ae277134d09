#pragma once
// The main window: the J1939 page (find, read, change and write a transmitter's J1939 configuration), the
// development page "Entwicklung" (address-claim and decoder tools, service mode, node reset, object read)
// and the EEPROM page (256 configuration bytes, CRC-8, image files).
//
// Every control carries its component name as object name. Handlers gather their inputs, call the device
// logic (can/, j1939/) and show the result; every handler runs inside the application's error display.
#include <QLabel>
#include <QMainWindow>
#include <array>
#include <cstdint>
#include <memory>

#include "app/paths.h"
#include "canopen/canopen.h"
#include "device/eeprom.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QTableWidget;
class SpinEdit;

// A panel with a caption that reports clicks.
class ClickPanel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The CAN objects (null when start-up ended before they were created).
    tCANopenPEAK* PEAK() const { return FPEAK.get(); }
    tCANopenDMU* DMU() const { return FDMU.get(); }
    bool DevelopmentMode() const { return FEntwicklung; }
    // How long discovery listens for an address claim (5000 ms; tests shorten it).
    void SetDiscoveryWindowMs(uint32_t ms) { FDiscoveryWindowMs = ms; }

    // Handlers.
    void FormCreate();
    void FormActivate();
    void FormDestroy();
    void ListViewEnter();
    void ClearJ1939View();
    void ActionInfoExecute();
    void btnFindDeviceClick();
    void SpinEditSAChange();
    void btnJ1939ReadClick();
    void ComboBoxPGNChange();
    void ComboBoxSPNChange();
    void SpinEditTRRChange();
    void btnJ1939WriteClick();
    void btnSendOtherAddressClaimClick();
    void btnRequestForAddressClaimedClick();
    void btnDecodeIDClick();
    void btnDecodeNameClick();
    void CheckBoxSwitchMultiClick();
    void btnSwitchToServiceClick();
    void btnResetNodeClick();
    void btnODReadClick();
    void btnEEReadClick();
    void btnEEWriteClick();
    void PanelEE_CRCClick();
    void SpinEditNodeIDChange();
    void btnEESaveClick();
    void btnEELoadClick();

    // The EEPROM grid: byte i as text.
    QString CellText(int byteIndex) const;
    void SetCellText(int byteIndex, const QString& text);
    EepromCells GridCells() const;

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildMenu();
    QWidget* BuildJ1939Page();
    QWidget* BuildDevelopmentPage();
    QWidget* BuildEepromPage();
    void ConnectHandlers();
    void ShowJ1939PageAlone();
    // The transmitter access object; raises when the adapter was never opened.
    tCANopenDMU& Device();
    void SetListValue(int row, const QString& text);
    void SetGridCells(const EepromCells& cells);
    void AppendMemo(const std::string& line);
    // Lets the window handle its pending messages inside a device loop.
    void ProcessEvents();

public:
    // Controls, by component name.
    QAction* ActionInfo = nullptr;
    QWidget* PanelJ1939 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheetJ1939 = nullptr;
    QWidget* TabSheetEntwicklung = nullptr;
    QWidget* TabSheetEEPROM = nullptr;

    QPushButton* btnFindDevice = nullptr;
    QLabel* Label12 = nullptr;
    SpinEdit* SpinEditSA = nullptr;
    QPushButton* btnJ1939Read = nullptr;
    QPushButton* btnJ1939Write = nullptr;
    QLabel* imgVexlor = nullptr;
    QScrollArea* ScrollBox1 = nullptr;
    QTableWidget* ListView = nullptr;
    QCheckBox* cbArbitraryAddressCapable = nullptr;
    SpinEdit* SpinEditIndustryGroup = nullptr;
    SpinEdit* SpinEditVehicleSystemInstance = nullptr;
    SpinEdit* SpinEditVehicleSystem = nullptr;
    SpinEdit* SpinEditFunction = nullptr;
    SpinEdit* SpinEditFunctionInstance = nullptr;
    SpinEdit* SpinEditECUInstance = nullptr;
    SpinEdit* SpinEditDataPage = nullptr;
    SpinEdit* SpinEditPriority = nullptr;
    QLineEdit* edPDUFormatSpecific = nullptr;
    SpinEdit* SpinEditSourceAddress = nullptr;
    QComboBox* ComboBoxPGN = nullptr;
    QComboBox* ComboBoxSPN = nullptr;
    SpinEdit* SpinEditTRR = nullptr;
    QLabel* lblDefaultTRR = nullptr;

    QLineEdit* edOtherId = nullptr;
    QLineEdit* edOtherSourceAddress = nullptr;
    QLineEdit* edOtherName = nullptr;
    QPushButton* btnSendOtherAddressClaim = nullptr;
    QPushButton* btnRequestForAddressClaimed = nullptr;
    QPushButton* btnDecodeID = nullptr;
    QPushButton* btnDecodeName = nullptr;
    QPushButton* btnSwitchToService = nullptr;
    QCheckBox* CheckBoxSwitchMulti = nullptr;
    SpinEdit* SpinEditSwitchServiceVon = nullptr;
    SpinEdit* SpinEditSwitchServiceBis = nullptr;
    QPushButton* btnResetNode = nullptr;
    QLineEdit* edODIndex = nullptr;
    QLineEdit* edODSubindex = nullptr;
    QPushButton* btnODRead = nullptr;
    QPlainTextEdit* Memo1 = nullptr;

    QFrame* PanelEEPROM_Toolbar = nullptr;
    QLabel* LabelNodeID = nullptr;
    SpinEdit* SpinEditNodeID = nullptr;
    QPushButton* btnEERead = nullptr;
    QPushButton* btnEEWrite = nullptr;
    QPushButton* btnEELoad = nullptr;
    QPushButton* btnEESave = nullptr;
    QTableWidget* StringGridEEPROM = nullptr;
    ClickPanel* PanelEE_CRC = nullptr;

private:
    std::unique_ptr<tCANopenPEAK> FPEAK;
    std::unique_ptr<tCANopenDMU> FDMU;
    bool FEntwicklung = false;
    std::array<uint8_t, 4> FServiceAccessCode;
    uint32_t FDiscoveryWindowMs = 5000;
    int FBusy = 0; // device loops that let the window handle messages
    bool FCloseRequested = false;
    friend class BusyScope;
};
