#pragma once
// The EEPROM page: the transmitter's 256 configuration bytes in a 16 x 16 grid of hex cells, read from and
// written to the addressed node as jobs of DeviceJobs, the CRC-8 over bytes 0x11..0x33, and image files.
// The editor marks cells that differ from the last read or load and cells that are not a byte (red while
// typing), keeps the CRC panel current as cells change, shows the bytes as ASCII beside the grid, and asks
// before a write with the list of bytes it changes on the device.
#include <QLabel>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <optional>

#include "device/eeprom.h"
#include "device/transmitter.h"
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

// The grid's cell editor: red while its text is not a byte; reports every keystroke. Tab and Shift+Tab keep
// what was typed and go on to the control after (or before) the grid, as from the grid itself: the grid is
// one stop of the page's tab order, its cells are reached with the arrow keys.
class HexCellDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;

signals:
    // The text of the cell being edited, as typed.
    void typing(int byteIndex, const QString& text) const;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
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

    // True while an EEPROM write sends its bytes (not while it reads them back).
    bool Writing() const { return running_ == Running::Write; }
    // Asks whether to stop the running write and close the window.
    bool AskToStopWrite() const;
    // Stops the running write between two bytes (or its read-back); once what the device holds has been
    // shown, shown() runs.
    void StopWrite(std::function<void()> shown);

signals:
    // A line for the development page's memo.
    void memoLine(const QString& line);

private:
    enum class Running { None, Read, Write, ReadBack };

    // The page: the toolbar, the grid with the ASCII column beside it, the checksum panel.
    void Build();
    QFrame* BuildToolbar();
    QTableWidget* BuildGrid();
    QTableWidget* BuildAsciiColumn();
    ClickPanel* BuildChecksumPanel();
    void ConnectHandlers();

    // Handlers.
    void btnEEReadClick();
    void btnEEWriteClick();
    void PanelEE_CRCClick();
    void btnEESaveClick();
    void btnEELoadClick();
    // The addressed node changed elsewhere (discovery, the source address): the node id follows.
    void FollowNode(int node);
    // The node that the node id addresses.
    uint8_t AddressedNode() const;
    void ShowProgress(int done, int total);
    // What an EEPROM write did (readBack: after a complete write), from the grid's cells.
    void ShowWriteRun(const WriteReport& written, const VerifyOutcome* readBack, const EepromCells& cells);

    QString CellText(int byteIndex) const;
    void SetCellText(int byteIndex, const QString& text);
    EepromCells GridCells() const;
    void SetGridCells(const EepromCells& cells);
    // The cells as they are now become those that edits are compared with.
    void TakeBaseline();
    // A cell's marks (changed, not a byte), and the ASCII of its row.
    void MarkCell(int byteIndex);
    void ShowAsciiRow(int row);
    // The CRC panel from the cells (one of them replaced by the text being typed): the checksum while every
    // cell of the block is a byte; otherwise the last one stays, greyed, with the reason as tool tip.
    void ShowLiveChecksum(int typingIndex = -1, const QString& typingText = QString());
    // why: the reason the caption is not the checksum of the cells as they are; empty when it is.
    void ShowChecksumStale(const QString& why);
    void CellChanged(int byteIndex);

    DeviceJobs& jobs_;
    DeviceControls controls_;
    Running running_ = Running::None;
    uint8_t writingTo_ = 0; // the node of the running write
    // Runs once the stopped write has been shown.
    std::function<void()> stopped_;
    bool filling_ = false;    // the program sets cells: no user edit
    bool gridEdited_ = false; // cells edited since the last read, load, save or complete write
    bool marking_ = false;    // marks are being set: no cell change
    // The cells of the last read, load or complete write; edits are marked against them.
    std::optional<EepromCells> baseline_;
    // What the addressed node holds, as far as a read or a write of it told.
    KnownEepromBytes device_{};

    QFrame* PanelEEPROM_Toolbar;
    QLabel* LabelNodeID;
    SpinEdit* SpinEditNodeID;
    QPushButton* btnEERead;
    QPushButton* btnEEWrite;
    QPushButton* btnEELoad;
    QPushButton* btnEESave;
    QTableWidget* StringGridEEPROM;
    QTableWidget* StringGridEEPROMAscii;
    ClickPanel* PanelEE_CRC;
};
