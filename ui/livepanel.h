#pragma once
// The live panel of the J1939 page: the transmitter's measurement as it arrives, decoded with the catalogue
// row of its PGN/SPN (pressure in bar and raw value), the measured repetition rate next to the configured
// one, marked when it is off by more than 10 % or the stream stalls for three periods, and a plot of the last
// minute. Pause, Clear and a CSV export of the recording. The plot draws only what came: where nothing came
// for three periods (as the stall mark says), where recording was paused, where a sample has no value and
// where a new watch began, its line breaks; a sample alone between two breaks shows as a dot.
//
// The frames never come to the GUI thread: LiveMeasurements keeps them on the thread that delivers them, and
// a timer takes what is new at most 20 times a second; the panel repaints only when something changed.
#include <QGroupBox>
#include <QList>
#include <QPointF>
#include <QTimer>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/config.h"
#include "device/livemeasurement.h"

class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QPushButton;
class QValueAxis;

class LivePanel : public QGroupBox {
    Q_OBJECT

public:
    // How often the panel takes what is new: 20 times a second.
    static constexpr int kRefreshMs = 50;
    // How much the plot shows.
    static constexpr double kPlotSeconds = 60;

    // clock: the bus's, on which the frames arrive.
    explicit LivePanel(Clock& clock, QWidget* parent = nullptr);
    ~LivePanel() override;

    // Watches the message that a transmitter configured so sends (priority, data page, PGN, source address;
    // the catalogue row of its PGN/SPN; the rate, if known). fresh: a new recording (after a read);
    // otherwise the recording goes on (after a write, so that the new message is seen arriving).
    void Watch(Bus& bus, const TransmitterConfig& config, std::optional<uint16_t> trrMs, uint8_t node,
               bool fresh);
    // Stops listening; what is shown stays.
    void StopWatching();
    // The bus goes away under the watch: listening stops, and the watch waits for the bus that takes its
    // place, where Resume takes it up again (the line breaks there).
    void BusGone();
    void Resume(Bus& bus);
    bool Watching() const { return watching_; }

    // The timer's work: takes the status and the new plot points and updates the panel when anything
    // changed. Public for tests, which call it instead of waiting for the timer.
    void Refresh();
    // How often Refresh found something to show (each time one repaint follows).
    int Updates() const { return updates_; }
    // The recording and its status, for tests.
    LiveMeasurements& Measurements() { return live_; }

private:
    void Build();
    void ShowStatus(const LiveStatus& status);
    // gapMs: points further apart than this are not joined (none while no period is known).
    void AddPoints(const std::vector<LiveSample>& points, std::optional<double> gapMs);
    // Hands the plotted points to the chart, one line series for each run of points without a gap.
    void ShowLines();
    void ClearPlot();
    void UpdateAxes(bool values);
    void PauseToggled(bool paused);
    void ClearClick();
    void ExportClick();

    LiveMeasurements live_;
    QTimer timer_;
    bool watching_ = false;
    MeasurementWatch watch_;                  // what is watched
    std::optional<MeasurementWatch> waiting_; // the watch that waits for the bus to come back
    uint8_t node_ = 0;
    uint64_t cursor_ = 0;
    uint64_t shownVersion_ = 0;
    int shownSecond_ = -1;
    int updates_ = 0;
    struct PlotPoint {
        QPointF At; // seconds, value
        bool AfterGap = false;
    };
    QList<PlotPoint> plotted_;
    bool gapNext_ = false; // the next point begins a new line

    QLabel* lblLiveMessage;
    QLabel* lblLivePressure;
    QLabel* lblLiveRaw;
    QLabel* lblLiveRate;
    QLabel* lblLiveState;
    QPushButton* btnLivePause;
    QPushButton* btnLiveClear;
    QPushButton* btnLiveExport;
    QChartView* ChartLive;
    QChart* chart_;
    std::vector<QLineSeries*> lines_; // the first always there; as many as the plot has lines
    QValueAxis* axisX_;
    QValueAxis* axisY_;
};

// The rate is off when it differs from the configured one by more than 10 %.
bool RateIsOff(double measuredMs, double configuredMs);
