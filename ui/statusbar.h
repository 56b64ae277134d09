#pragma once
// The window's status bar: the bus, its bit rate, state and load (with the error counters in its tool tip),
// the addressed node, and while a device job runs its name, its progress and a Cancel button.
#include <QStatusBar>
#include <cstdint>
#include <string>

#include "ui/devicejobs.h"

class QLabel;
class QProgressBar;
class QPushButton;

// The load of the last second in a label ("Load 3.0 %"), with the frames, error frames and the adapter's
// error counters in its tool tip: the status bar's and the trace's.
void ShowBusLoad(QLabel* label, const BusLoadReport& load);

class DeviceStatusBar : public QStatusBar {
    Q_OBJECT

public:
    DeviceStatusBar(DeviceJobs& jobs, QWidget* parent = nullptr);

    // Names the bus that was opened (or tried) and its bit rate (applied: the adapter runs at it).
    void ShowBus(const std::string& busSpec, uint32_t bitRate, bool applied = true);
    // Whether the bus is open, lost or being opened again.
    void ShowConnection(DeviceJobs::Connection connection);
    // The part of the bus text that fits the label.
    QString BusTextShown() const;

private:
    void ShowJobText(const QString& text);
    void JobStarted(const QString& name);
    void JobProgress(int done, int total);
    void JobFinished(const QString& name, bool cancelled);
    void ShowLoad(const BusLoadReport& load);

    DeviceJobs& jobs_;
    QLabel* job_;
    QProgressBar* progress_;
    QPushButton* cancel_;
    QLabel* bus_;
    QLabel* bitRate_;
    QLabel* state_;
    QLabel* load_;
    QLabel* node_;
    DeviceJobs::Connection connection_ = DeviceJobs::Connection::Open;
    // The bit rate as ShowBus shows it, for when the bus no longer runs at another one.
    QString rateText_;
    QString rateTip_;
    std::string mismatch_;
};
