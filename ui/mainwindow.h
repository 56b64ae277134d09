#pragma once
// The main window: the J1939 page (find, read, change and write a transmitter's J1939 configuration), the
// development page "Entwicklung" (address-claim and decoder tools, service mode, node reset, object read),
// the EEPROM page (256 configuration bytes, CRC-8, image files) and the production page (a station that
// provisions transmitter after transmitter from a profile), with one runner for their device jobs that also
// keeps the window's bus, and a status bar that shows the bus, its state, the addressed node and the running
// job.
//
// Every control carries its component name as object name; the pages own their controls. Handlers gather
// their inputs, start a device job and show its result; every handler runs inside the application's error
// display.
#include <QMainWindow>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "can/open.h"
#include "util/clock.h"

class BusConnection;
class ConnectionDialog;
class DevelopmentPage;
class DeviceJobs;
class DeviceStatusBar;
class EepromPage;
class J1939Page;
class ProductionPage;
class TracePanel;
class QAction;
class QTabWidget;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // settings: read once by the program's main; bus: the bus start-up opens, which main keeps; clock: the
    // clock everything that waits or stamps times in the window runs on (the bus's).
    MainWindow(const Settings& settings, BusConnection& bus, Clock& clock, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The runner of the window's device jobs and keeper of its bus (opened, lost and opened again); it holds
    // the addressed node.
    DeviceJobs& Jobs() const { return *jobs_; }
    bool DevelopmentMode() const { return entwicklung_; }
    // How long discovery listens for an address claim (5000 ms; tests shorten it), and "Find All" for
    // claims after its request (1500 ms).
    void SetDiscoveryWindowMs(uint32_t ms);
    // "Bus" > "Connect ...": the connection dialog (not modal); the one that is open, if any.
    ConnectionDialog* ShowConnectionDialog();
    ConnectionDialog* OpenConnectionDialog() const;
    // "Bus" > "Settings ...": the settings dialog (window-modal, handled when it closes).
    QDialog* ShowSettingsDialog();
    // The trace of the window's bus, a dock below the pages in every mode.
    TracePanel& Trace() const { return *trace_; }

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The window: its menu, its pages (the J1939 page alone or all four in the page control), the connections
    // between the pages, Esc, the bus's state and entries, the window's size and place.
    void BuildMenu();
    void BuildTraceMenu();
    void BuildPages(Clock& clock);
    void ConnectPages();
    void ConnectCancel();
    void ConnectBus();
    void PlaceWindow();
    void FormCreate();
    void FormActivate();
    void FormDestroy();
    void ActionInfoExecute();
    void ShowJ1939PageAlone();
    void ShowAllPages();
    // Keeps keys in the user's settings file; a failure is shown.
    void SaveUserSettings(const std::vector<SettingChange>& changes);
    void BusConnected(const BusChoice& choice);
    void BusConnectFailed(const QString& message);
    void UpdateBusActions();

    // Destroyed before the pages (which are child widgets): no job outlives the controls it reports to.
    std::unique_ptr<DeviceJobs> jobs_;
    Settings settings_;
    BusConnection& bus_;
    QPointer<ConnectionDialog> connectionDialog_;
    bool chosen_ = false; // the bus being opened is one the user chose: kept in the settings once open
    bool entwicklung_ = false;
    bool closeWhenIdle_ = false;   // closes once the cancelled job has stopped
    bool stoppingToClose_ = false; // an EEPROM write is stopped so that the window can close

    QAction* ActionInfo = nullptr;
    QAction* ActionConnect = nullptr;
    QAction* ActionReconnect = nullptr;
    QAction* ActionDisconnect = nullptr;
    QAction* ActionSettings = nullptr;
    QWidget* PanelJ1939 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    J1939Page* j1939_ = nullptr;
    DevelopmentPage* development_ = nullptr;
    EepromPage* eeprom_ = nullptr;
    ProductionPage* production_ = nullptr;
    TracePanel* trace_ = nullptr;
    DeviceStatusBar* status_ = nullptr;
};
