#pragma once
// The trace: a dock of the main window, in every mode, that shows every frame the window's bus sees and sends
// (time, direction, identifier, DLC, data, and what it says in J1939 or CANopen), with the bus's faults and
// state changes marked; a filter, find, pause, clear and follow; a row copied in cansend's syntax; the
// trace saved as a log (candump's log, PEAK's trace, CSV) and a log opened in its place, until "Live" shows
// the bus again; and a log replayed onto the bus as a device job.
//
// The frames never come to the GUI thread: a TraceRecorder keeps them in a ring on the thread that delivers
// them, and a timer looks at most 20 times a second at what is new; the table shows only the rows in view,
// read from the ring and decoded then, and repaints only when rows came or went.
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "can/logfile.h"
#include "can/tracering.h"
#include "device/trace.h"
#include "device/tracerows.h"

class DeviceJobs;
class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class TraceModel;
class Bus;

class TracePanel : public QDockWidget {
    Q_OBJECT

public:
    // How often the panel looks at what is new: 20 times a second.
    static constexpr int kRefreshMs = 50;

    // jobs: the window's bus (the trace follows it as it changes) and the runner of the replay; capacity:
    // the frames the trace keeps.
    explicit TracePanel(DeviceJobs& jobs, std::size_t capacity = TraceRing::kDefaultCapacity,
                        QWidget* parent = nullptr);
    ~TracePanel() override;

    // The timer's work: takes the rows that came and went and the figures above the table. Public for tests,
    // which call it instead of waiting for the timer.
    void Refresh();
    // How often Refresh changed the table (each time one repaint follows).
    int Updates() const { return updates_; }

    // The menu's entries: open a log, save the trace, replay a log, back to the live bus.
    QAction* OpenAction() const { return actionOpen_; }
    QAction* SaveAction() const { return actionSave_; }
    QAction* ReplayAction() const { return actionReplay_; }
    QAction* LiveAction() const { return actionLive_; }
    // What the dock's buttons and fields do, for the Trace menu, where the keyboard reaches them with Alt and
    // a letter (the dock shows beside every page, whose letters its buttons would take).
    QList<QAction*> ViewActions() const { return viewActions_; }

    // Reads the log at path into the trace in place of the bus (on a worker thread; fileOpened follows).
    void OpenFile(const QString& path);
    // Saves the rows shown (the filter's) at path, in the format of its extension.
    void SaveFile(const QString& path);
    // Sends the log at path onto the bus as a device job, at the speed and looping as the panel says.
    void ReplayFile(const QString& path);
    // Shows the bus again after a file.
    void ShowLive();
    bool ShowingFile() const { return file_ != nullptr; }

    // For tests: the recording of the bus, the rows and the table shown.
    TraceRing& LiveRing() { return *liveRing_; }
    TraceRecorder& Recorder() { return recorder_; }
    const TraceRows& Rows() const;
    TraceModel& Model() const { return *model_; }

signals:
    // A file was read into the trace (ok) or could not be (its message was shown).
    void fileOpened(bool ok);

private:
    // A log shown in the place of the bus.
    struct File {
        QString Path;
        LogFormat Format = LogFormat::CandumpLog;
        std::unique_ptr<TraceRing> Ring;
        std::unique_ptr<TraceRows> Rows;
        TraceFileRead Read;
    };

    void Build();
    void BuildActions();
    void BuildViewActions();
    void Connect();
    void FollowBus(Bus* bus);
    void ApplyFilter();
    void FindNext(bool backward);
    void ShowFound();
    void StopFinding();
    void CopyRows();
    void ClearClick();
    void OpenClick();
    void SaveClick();
    void ReplayClick();
    void FileRead();
    void ShowFigures();
    void ShowRows();
    void UpdateControls();
    // Frames per second over about the last second.
    std::optional<double> Rate();

    DeviceJobs& jobs_;
    std::unique_ptr<TraceRing> liveRing_;
    TraceRecorder recorder_;
    std::unique_ptr<TraceRows> liveRows_;
    int64_t liveOrigin_ = 0;
    uint64_t faultsBefore_ = 0; // the recorder's faults at the last Clear
    std::unique_ptr<File> file_;
    std::unique_ptr<File> opening_; // being read
    QFutureWatcher<QString> reader_;
    // A search runs on a worker over a copy of the rows' numbers, so that the window goes on meanwhile; a new
    // one cancels the one before.
    QFutureWatcher<std::optional<uint64_t>> finder_;
    std::shared_ptr<std::atomic<bool>> findCancel_;
    TraceModel* model_;
    QTimer timer_;
    QElapsedTimer clock_;
    std::deque<std::pair<qint64, uint64_t>> counts_; // (ms, frames recorded) of the last seconds
    QString busState_;
    int updates_ = 0;

    QLabel* lblTraceSource;
    QLabel* lblTraceFigures;
    QLabel* lblTraceBusLoad;
    QLineEdit* edTraceFilter;
    QLineEdit* edTraceFind;
    QPushButton* btnTraceFindNext;
    QPushButton* btnTracePause;
    QPushButton* btnTraceClear;
    QPushButton* btnTraceFollow;
    QPushButton* btnTraceOpen;
    QPushButton* btnTraceSave;
    QPushButton* btnTraceLive;
    QPushButton* btnTraceReplay;
    QComboBox* comboTraceSpeed;
    QCheckBox* checkTraceLoop;
    QTableView* TableTrace;
    QAction* actionOpen_;
    QAction* actionSave_;
    QAction* actionReplay_;
    QAction* actionLive_;
    QAction* actionCopy_;
    QList<QAction*> viewActions_;
};
