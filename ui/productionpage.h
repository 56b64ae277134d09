#pragma once
// The production page (development mode): a profile opened and shown, the station's and the operator's
// names and the records' database, Start and Stop of the station, which provisions every transmitter that
// is plugged in, several at once; its state in large letters (waiting, working, PASS, PARTIAL, FAIL with the
// reason) with the device's identity number, the counts, how many records wait for the database, and the
// last results. The station runs as one device job off the GUI thread; Stop ends it after the devices in
// work.
#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <vector>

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
    // What the station reports to the page while it runs.
    struct Event {
        enum class Kind { Waiting, Working, Done, Records } What = Kind::Waiting;
        uint8_t Node = 0;
        std::optional<production::DeviceResult> Result;
        std::size_t Waiting = 0; // Records: the records that wait for the database
    };

    void Build();
    void btnProductionOpenProfileClick();
    void btnProductionStartClick();
    void btnProductionStopClick();
    void Show(const std::vector<Event>& events);
    // The devices in work, or once none is, the results of those that came together.
    void ShowWork();
    void ShowResults();
    void ShowState(const QString& text, const QString& style);
    // Stops showing a device: the station ended with an error.
    void ShowError(const std::string& error);
    void AddResultRow(const production::DeviceResult& result);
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
    std::set<uint8_t> working_;                   // the nodes in work
    std::vector<production::DeviceResult> batch_; // the results since the station last waited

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
};
