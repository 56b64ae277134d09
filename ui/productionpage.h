#pragma once
// The production page (development mode): a profile opened and shown, the station's and the operator's
// names and the records' database, Start and Stop of the station, which provisions every transmitter that
// is plugged in, several at once; its state in large letters (waiting, working, PASS, PARTIAL, FAIL with the
// reason) with the device's identity number, the counts, how many records wait for the database, and the
// last results. The station runs as one device job off the GUI thread; Stop ends it after the devices in
// work.
//
// A station per bus: the table of stations has the window's bus first and the buses the user adds after it,
// each with its bit rate, and shows each station's state, counts and reason as it runs; the large state is
// the window's bus's. The job opens the added buses itself, on the worker thread, before any device is
// touched (one that cannot be opened starts nothing), runs a station on each beside the one on the window's
// bus, all into the same records, and closes them there when every station has ended: a bus that fails ends
// its own station, and its row says why, while the others go on. Device work on the window's bus stays one
// job at a time; the added buses are the job's alone.
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "can/open.h"
#include "device/transmitter.h"
#include "production/profile.h"
#include "production/provision.h"
#include "ui/devicejobs.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

class ProductionPage : public QWidget {
    Q_OBJECT

public:
    ProductionPage(DeviceJobs& jobs, QWidget* parent = nullptr);

    void SetServiceAccessCode(const ServiceAccessCode& code) { code_ = code; }
    // Opens a profile file and shows it; raises the profile's refusal.
    void LoadProfile(const QString& path);
    bool StationRunning() const { return running_; }
    int Passed() const { return passed_; }
    int Partial() const { return partial_; }
    int Failed() const { return failed_; }

private:
    // What the stations report to the page while they run.
    struct Event {
        enum class Kind { Waiting, Working, Done, Records, Ended } What = Kind::Waiting;
        uint8_t Node = 0;
        std::optional<production::DeviceResult> Result;
        std::size_t Waiting = 0; // Records: the records that wait for the database
        std::size_t Station = 0; // the row of its bus: 0 for the window's bus
        std::string Error;       // Ended: why the station stopped by itself
    };
    // A station as the page shows it: the devices in work, the results since it last waited, its counts.
    struct StationView {
        std::set<uint8_t> Working;
        std::vector<production::DeviceResult> Batch;
        int Passed = 0, Partial = 0, Failed = 0;
    };
    // What a station's state says: the large state's text and look, the identity line, the reason.
    struct StateText {
        QString State, Style, Identity, Reason;
    };

    void Build();
    void btnProductionOpenProfileClick();
    void btnProductionStartClick();
    void btnProductionStopClick();
    void Show(const std::vector<Event>& events);
    // The devices in work, or once none is, the results of those that came together.
    static StateText WorkText(const StationView& view);
    static StateText ResultsText(const StationView& view);
    // Shows a station's state: the window's bus's in the large state and its row, another's in its row.
    void ShowStation(std::size_t station, const StateText& text);
    void ShowState(const QString& text, const QString& style);
    // Stops showing a device: the station ended with an error.
    void ShowError(const std::string& error);
    void AddResultRow(const production::DeviceResult& result);
    // The table of stations: a row for another bus, the first row's bus (the window's), a row's cell, and
    // the buses of the rows after the first as they are to be opened (raises for one that cannot be).
    void btnProductionAddBusClick();
    void btnProductionRemoveBusClick();
    void ShowWindowBus();
    void SetStationCell(int row, int column, const QString& text, const QString& style = {});
    std::vector<BusChoice> AddedBuses() const;
    void UpdateControls();
    // Takes a password out of the URL field into the masked one.
    void HidePassword();

    DeviceJobs& jobs_;
    DeviceControls controls_;
    ServiceAccessCode code_{};
    std::shared_ptr<const production::Profile> profile_;
    bool running_ = false;
    int passed_ = 0;
    int partial_ = 0;
    int failed_ = 0;
    std::vector<StationView> stations_; // the window's bus's first

    QPushButton* btnProductionOpenProfile;
    QLabel* LabelProductionProfile;
    QPlainTextEdit* MemoProductionProfile;
    QLineEdit* EditProductionStation;
    QLineEdit* EditProductionOperator;
    QLineEdit* EditProductionDatabase;
    QLineEdit* EditProductionPassword; // the database's password, masked; never in the URL's field
    QPushButton* btnProductionStart;
    QPushButton* btnProductionStop;
    QLabel* LabelProductionState;
    QLabel* LabelProductionIdentity;
    QLabel* LabelProductionReason;
    QLabel* LabelProductionCounters;
    QLabel* LabelProductionRecords;
    QTableWidget* TableProductionResults;
    QTableWidget* TableProductionStations;
    QPushButton* btnProductionAddBus;
    QPushButton* btnProductionRemoveBus;
};
