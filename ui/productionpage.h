#pragma once
// The production page (development mode): a profile opened and shown, the station's and the operator's
// names and the records' database, Start and Stop of the station, which takes one transmitter after the
// other as they are plugged in; its state in large letters (waiting, working, PASS, FAIL with the reason)
// with the device's identity number, the pass and fail counts, and the last results. The station runs as
// one device job off the GUI thread; Stop ends it after the current device.
#include <QWidget>
#include <memory>
#include <optional>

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
    int Failed() const { return failed_; }

private:
    // What the station reports to the page while it runs.
    struct Event {
        enum class Kind { Waiting, Working, Done } What = Kind::Waiting;
        uint8_t Node = 0;
        std::optional<production::DeviceResult> Result;
    };

    void Build();
    void btnProductionOpenProfileClick();
    void btnProductionStartClick();
    void btnProductionStopClick();
    void Show(const std::vector<Event>& events);
    void ShowState(const QString& text, const QString& colour);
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
    int failed_ = 0;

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
    QTableWidget* TableProductionResults;
};
