#pragma once
// The EEPROM page: the transmitter's 256 configuration bytes in a 16 x 16 grid of hex cells, read from and
// written to the addressed node as jobs of DeviceJobs, the CRC-8 over bytes 0x11..0x33, and image files.
#include <QLabel>
#include <QWidget>

#include "device/eeprom.h"
#include "ui/devicejobs.h"

class QFrame;
class QPushButton;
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

class EepromPage : public QWidget {
    Q_OBJECT

public:
    EepromPage(DeviceJobs& jobs, QWidget* parent = nullptr);

    // Start-up: the grid's header row and column ("x0".."xF", "0x".."Fx").
    void WriteGridHeaders();
    // The node-id handler: the addressed node becomes the node id's low 7 bits. Also runs when the
    // development page's range changes.
    void SpinEditNodeIDChange();

signals:
    // A line for the development page's memo.
    void memoLine(const QString& line);

private:
    enum class Running { None, Read, Write };

    void Build();
    void ConnectHandlers();

    // Handlers.
    void btnEEReadClick();
    void btnEEWriteClick();
    void PanelEE_CRCClick();
    void btnEESaveClick();
    void btnEELoadClick();
    // The addressed node changed elsewhere (discovery, the source address): the node id follows.
    void FollowNode(int node);
    void ShowProgress(int done, int total);

    QString CellText(int byteIndex) const;
    void SetCellText(int byteIndex, const QString& text);
    EepromCells GridCells() const;
    void SetGridCells(const EepromCells& cells);

    DeviceJobs& jobs_;
    DeviceControls controls_;
    Running running_ = Running::None;
    bool filling_ = false;    // the program sets cells: no user edit
    bool gridEdited_ = false; // cells edited since the last read, load, save or complete write

    QFrame* PanelEEPROM_Toolbar;
    QLabel* LabelNodeID;
    SpinEdit* SpinEditNodeID;
    QPushButton* btnEERead;
    QPushButton* btnEEWrite;
    QPushButton* btnEELoad;
    QPushButton* btnEESave;
    QTableWidget* StringGridEEPROM;
    ClickPanel* PanelEE_CRC;
};
