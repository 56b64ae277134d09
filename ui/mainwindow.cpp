#include "ui/mainwindow.h"

#include <QDockWidget>

#include <QScrollArea>

#include <QAction>
#include <QCloseEvent>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <string>
#include <vector>

#include "app/texts.h"
#include "can/open.h"
#include "ui/aboutbox.h"
#include "ui/appdialogs.h"
#include "ui/connectiondialog.h"
#include "ui/controls.h"
#include "ui/developmentpage.h"
#include "ui/devicejobs.h"
#include "ui/eeprompage.h"
#include "ui/j1939page.h"
#include "ui/productionpage.h"
#include "ui/settingsdialog.h"
#include "ui/statusbar.h"
#include "ui/tracepanel.h"
#include "ui/transmitterspanel.h"

namespace {

// The pages in a scroll area whose least size is what the pages need alone: a docked trace below them takes
// its room from the pages, which scroll then, so that the window's smallest size stays that of its pages
// whether the trace shows or not.
class PagesArea : public QScrollArea {
public:
    explicit PagesArea(QWidget* pages) {
        setObjectName(QStringLiteral("ScrollPages"));
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setWidget(pages);
    }
    void FollowDock(QDockWidget* dock) {
        dock_ = dock;
        for (auto signal : {&QDockWidget::visibilityChanged, &QDockWidget::topLevelChanged})
            connect(dock, signal, this, [this] { updateGeometry(); });
    }
    QSize minimumSizeHint() const override {
        QSize pages = widget()->minimumSizeHint();
        if (dock_ != nullptr && dock_->isVisible() && !dock_->isFloating())
            pages.setHeight(std::max(kLeast, pages.height() - dock_->minimumSizeHint().height() -
                                                 style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent)));
        return pages;
    }
    QSize sizeHint() const override { return widget()->sizeHint(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The pages changed what they need (a page came or went, the live panel showed): so does the area.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
        return QScrollArea::eventFilter(watched, event);
    }

private:
    static constexpr int kLeast = 120; // room for a page's first row of controls
    QDockWidget* dock_ = nullptr;
};

} // namespace

MainWindow::MainWindow(const Settings& settings, BusConnection& bus, Clock& clock, QWidget* parent)
    : QMainWindow(parent), jobs_(std::make_unique<DeviceJobs>(bus, clock)), settings_(settings), bus_(bus) {
    setObjectName(QStringLiteral("Form1"));
    jobs_->SetSdoTimeoutMs(settings_.SdoTimeoutMs.value_or(kDefaultSdoTimeoutMs));
    jobs_->SetSdoRetries(settings_.SdoRetries);
    if (!settings_.LastFolder.empty()) SetLastDialogFolder(ToQ(settings_.LastFolder));
    QFont base(QStringLiteral("Tahoma"), 8);
    base.setStyleHint(QFont::SansSerif);
    setFont(base);

    BuildMenu();
    BuildPages(clock);
    // The trace in every mode: a dock below the pages, so that it stays whatever pages show; it can be
    // closed (Trace > Show Trace brings it back) or floated off as a window of its own.
    trace_ = new TracePanel(*jobs_, TraceRing::kDefaultCapacity, this);
    addDockWidget(Qt::BottomDockWidgetArea, trace_);
    static_cast<PagesArea*>(centralWidget())->FollowDock(trace_);
    BuildTraceMenu();
    status_ = new DeviceStatusBar(*jobs_, this);
    setStatusBar(status_);
    ConnectPages();
    ConnectCancel();
    ConnectBus();
    PlaceWindow();
    SetDialogParent(this);

    FormCreate();
}

void MainWindow::BuildPages(Clock& clock) {
    PanelJ1939 = Named(new QWidget, "PanelJ1939");
    auto* panelLayout = new QVBoxLayout(PanelJ1939);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    PageControl1 = Named(new QTabWidget, "PageControl1");
    panelLayout->addWidget(PageControl1);
    // Parented at once, so that every control measures itself in the window's font.
    j1939_ = new J1939Page(*jobs_, clock, this);
    development_ = new DevelopmentPage(*jobs_, this);
    eeprom_ = new EepromPage(*jobs_, this);
    production_ = new ProductionPage(*jobs_, this);
    PageControl1->addTab(j1939_, QStringLiteral("J1939"));
    PageControl1->addTab(development_, QStringLiteral("Entwicklung"));
    PageControl1->addTab(eeprom_, QStringLiteral("EEPROM"));
    PageControl1->addTab(production_, QStringLiteral("Production"));
    PageControl1->setCurrentIndex(0);
    setCentralWidget(new PagesArea(PanelJ1939));
}

void MainWindow::ConnectPages() {
    j1939_->SetServiceAccessCode(kDefaultServiceAccessCode);
    development_->SetServiceAccessCode(kDefaultServiceAccessCode);
    // A change of "von" or "bis" sets the node from the EEPROM page's node id; EEPROM write failures go to
    // the development page's memo.
    connect(development_, &DevelopmentPage::serviceRangeChanged, eeprom_,
            [this] { RunGuarded([this] { eeprom_->SpinEditNodeIDChange(); }); });
    connect(eeprom_, &EepromPage::memoLine, development_, &DevelopmentPage::AppendMemo);
    // A transmitter chosen from those on the bus is addressed as "Find Device" addresses what it found.
    connect(development_, &DevelopmentPage::transmitterChosen, j1939_, [this](int sourceAddress, int node) {
        RunGuarded([this, sourceAddress, node] { j1939_->AddressTransmitter(sourceAddress, node); });
    });
}

void MainWindow::ConnectCancel() {
    // Esc cancels the running job; it is taken from the controls only while one runs. A window that waits
    // for its job to stop closes once it has.
    auto* cancel = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    cancel->setObjectName(QStringLiteral("ShortcutCancel"));
    cancel->setContext(Qt::WindowShortcut);
    cancel->setEnabled(false);
    connect(cancel, &QShortcut::activated, jobs_.get(), &DeviceJobs::Cancel);
    connect(jobs_.get(), &DeviceJobs::busyChanged, this, [this, cancel](bool busy) {
        cancel->setEnabled(busy);
        if (!busy) stoppingToClose_ = false;
        if (!busy && closeWhenIdle_) {
            closeWhenIdle_ = false;
            QTimer::singleShot(0, this, &QWidget::close);
        }
    });
}

void MainWindow::ConnectBus() {
    // The bus: its state in the status bar, the menu's entries as far as they apply, a bus the user chose
    // kept in the settings once it is open.
    connect(jobs_.get(), &DeviceJobs::connectionChanged, this, [this](DeviceJobs::Connection connection) {
        status_->ShowConnection(connection);
        UpdateBusActions();
    });
    connect(jobs_.get(), &DeviceJobs::connected, this, &MainWindow::BusConnected);
    connect(jobs_.get(), &DeviceJobs::connectFailed, this, &MainWindow::BusConnectFailed);
    connect(jobs_.get(), &DeviceJobs::busyChanged, this, [this](bool busy) {
        UpdateBusActions();
        if (connectionDialog_) connectionDialog_->SetWaiting(busy);
    });
}

void MainWindow::PlaceWindow() {
    // The pages keep the size of the designed client area; the status bar comes on top. A size and place the
    // user gave the window last time stand.
    QSize size(541, 703 + status_->sizeHint().height());
    // The pages and the trace below them at its least, where the screen has room: then the pages need not
    // scroll (a smaller window lets the trace take its room from them).
    const QSize pages = centralWidget()->minimumSizeHint().expandedTo(PanelJ1939->minimumSizeHint());
    const int traceHeight = trace_->minimumSizeHint().height();
    size =
        size.expandedTo(QSize(pages.width(), menuBar()->sizeHint().height() + pages.height() + traceHeight +
                                                 style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent) +
                                                 status_->sizeHint().height()));
    if (const QScreen* s = screen()) size = size.boundedTo(s->availableGeometry().size());
    resize(size);
    resizeDocks({trace_}, {traceHeight}, Qt::Vertical);
    if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
    if (!settings_.WindowGeometry.empty())
        restoreGeometry(QByteArray::fromHex(QByteArray::fromStdString(settings_.WindowGeometry)));
}

MainWindow::~MainWindow() {
    jobs_->Shutdown();
    FormDestroy();
}

void MainWindow::SetDiscoveryWindowMs(uint32_t ms) {
    j1939_->SetDiscoveryWindowMs(ms);
    development_->Transmitters().SetListenWindowMs(ms);
}

void MainWindow::BuildMenu() {
    // Every menu and entry opens with Alt and its letter.
    QMenu* bus = menuBar()->addMenu(QStringLiteral("&Bus"));
    bus->setObjectName(QStringLiteral("MenuBus"));
    ActionConnect = Named(bus->addAction(QStringLiteral("&Connect ...")), "ActionConnect");
    ActionReconnect = Named(bus->addAction(QStringLiteral("&Reconnect")), "ActionReconnect");
    ActionDisconnect = Named(bus->addAction(QStringLiteral("&Disconnect")), "ActionDisconnect");
    bus->addSeparator();
    ActionSettings = Named(bus->addAction(QStringLiteral("&Settings ...")), "ActionSettings");
    connect(ActionConnect, &QAction::triggered, this,
            [this] { RunGuarded([this] { ShowConnectionDialog(); }); });
    connect(ActionReconnect, &QAction::triggered, this,
            [this] { RunGuarded([this] { jobs_->Reconnect(); }); });
    connect(ActionDisconnect, &QAction::triggered, this,
            [this] { RunGuarded([this] { jobs_->Disconnect(); }); });
    connect(ActionSettings, &QAction::triggered, this,
            [this] { RunGuarded([this] { ShowSettingsDialog(); }); });

    ActionInfo = Named(new QAction(QStringLiteral("Info ..."), this), "ActionInfo");
    ActionInfo->setProperty("category", QStringLiteral("?"));
    // The about box's menu: "Help", which a letter can open ("?" has none).
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("MenuHelp"));
    QAction* entry = help->addAction(QStringLiteral("&Info ..."));
    entry->setObjectName(QStringLiteral("MenuInfo"));
    connect(entry, &QAction::triggered, ActionInfo, &QAction::trigger);
    connect(ActionInfo, &QAction::triggered, this, Guarded(this, &MainWindow::ActionInfoExecute));
}

void MainWindow::BuildTraceMenu() {
    QMenu* menu = new QMenu(QStringLiteral("&Trace"), this);
    menu->setObjectName(QStringLiteral("MenuTrace"));
    // Before the help menu.
    menuBar()->insertMenu(menuBar()->actions().value(1), menu);
    QAction* show = Named(trace_->toggleViewAction(), "ActionTraceShow");
    show->setText(QStringLiteral("Show &Trace"));
    show->setToolTip(QStringLiteral("Show or hide the trace of the bus below the pages"));
    menu->addAction(show);
    menu->addSeparator();
    menu->addAction(trace_->OpenAction());
    menu->addAction(trace_->SaveAction());
    menu->addAction(trace_->LiveAction());
    menu->addSeparator();
    menu->addAction(trace_->ReplayAction());
    menu->addSeparator();
    menu->addActions(trace_->ViewActions());
    menu->setToolTipsVisible(true);
}

// ---------------------------------------------------------------------------------------------------------
// Start-up, activation, shutdown

void MainWindow::FormCreate() {
    bool layoutDecided = false;
    RunGuarded([this, &layoutDecided] {
        j1939_->SetLogo(AboutLogo());
        // Exactly the caption: the application's name is not appended to it.
        setWindowTitle(ToQ(GetText(kTextCaption)));

        // The settings as main read them, once. Without the right to create the settings folder (an
        // ordinary user where nothing was installed) the window still starts, with a warning.
        if (!settings_.Warnings.empty()) {
            QStringList lines;
            for (const std::string& warning : settings_.Warnings) lines << ErrorDisplayText(ToQ(warning));
            ShowMessage(MessageKind::Warning, lines.join(u'\n'));
        }
        entwicklung_ = settings_.Entwicklung;
        j1939_->SetServiceAccessCode(settings_.ServiceAccessCode);
        development_->SetServiceAccessCode(settings_.ServiceAccessCode);
        production_->SetServiceAccessCode(settings_.ServiceAccessCode);
        layoutDecided = true;
        if (!entwicklung_) ShowJ1939PageAlone();

        j1939_->ClearListValues();
        eeprom_->WriteGridHeaders();

        // The adapter, at the chosen bit rate: a refusal raises the window's text (naming the driver's call
        // that did not return, if one did not), a bus that cannot be reached its own.
        try {
            jobs_->OpenNow();
        } catch (const BusInitError& e) {
            if (e.Unanswered().empty()) throw;
            throw Exception(std::string(e.what()) + " (" + e.Unanswered() + ")");
        }

        j1939_->FillPgnList();
    });
    if (!layoutDecided) {
        // The development switch could not be read: the development pages stay out of reach.
        entwicklung_ = false;
        ShowJ1939PageAlone();
    }
    const Bus* open = bus_.Current();
    status_->ShowBus(bus_.Setting(), bus_.Choice().BitRate, open == nullptr || open->BitRateApplied());
    status_->ShowConnection(jobs_->GetConnection());
    UpdateBusActions();
    // The bus could not be opened: the connection dialog offers the others, after the message that says why.
    if (open == nullptr)
        QTimer::singleShot(0, this, [this] { RunGuarded([this] { ShowConnectionDialog(); }); });
}

void MainWindow::ShowAllPages() {
    if (PageControl1->indexOf(j1939_) >= 0) return;
    PanelJ1939->layout()->removeWidget(j1939_);
    PageControl1->insertTab(0, j1939_, QStringLiteral("J1939"));
    PageControl1->setCurrentIndex(0);
    PageControl1->show();
}

ConnectionDialog* MainWindow::ShowConnectionDialog() {
    if (!connectionDialog_) {
        connectionDialog_ = new ConnectionDialog(BusChoice{bus_.Setting(), bus_.Choice().BitRate}, this);
        connectionDialog_->setAttribute(Qt::WA_DeleteOnClose);
        connect(connectionDialog_, &ConnectionDialog::connectRequested, this,
                [this](const BusChoice& choice) {
                    RunGuarded([this, &choice] {
                        jobs_->Connect(choice);
                        chosen_ = true;
                        status_->ShowBus(choice.Bus, choice.BitRate);
                        status_->ShowConnection(jobs_->GetConnection());
                    });
                });
        connect(connectionDialog_, &ConnectionDialog::disconnectRequested, this,
                [this] { RunGuarded([this] { jobs_->Disconnect(); }); });
        connectionDialog_->SetWaiting(jobs_->Busy());
    }
    connectionDialog_->show();
    connectionDialog_->raise();
    connectionDialog_->activateWindow();
    return connectionDialog_;
}

ConnectionDialog* MainWindow::OpenConnectionDialog() const {
    return connectionDialog_;
}

void MainWindow::BusConnected(const BusChoice& choice) {
    const Bus* open = bus_.Current();
    status_->ShowBus(choice.Bus.empty() ? bus_.Setting() : choice.Bus, choice.BitRate,
                     open == nullptr || open->BitRateApplied());
    status_->ShowConnection(jobs_->GetConnection());
    if (connectionDialog_) connectionDialog_->ShowConnected();
    if (!std::exchange(chosen_, false)) return;
    // The choice stands at the next start, from the user's own settings.
    settings_.Bus = choice.Bus;
    settings_.BitRate = choice.BitRate;
    SaveUserSettings({{kSettingsSection, "Bus", choice.Bus},
                      {kSettingsSection, "BitRate", std::to_string(choice.BitRate)}});
}

void MainWindow::BusConnectFailed(const QString& message) {
    chosen_ = false;
    // The bus that was open stays, or opened again.
    const Bus* open = bus_.Current();
    status_->ShowBus(bus_.Setting(), bus_.Choice().BitRate, open == nullptr || open->BitRateApplied());
    status_->ShowConnection(jobs_->GetConnection());
    if (connectionDialog_)
        connectionDialog_->ShowFailed(message);
    else
        ShowErrorMessage(message);
}

void MainWindow::UpdateBusActions() {
    const bool idle = !jobs_->Busy();
    const DeviceJobs::Connection connection = jobs_->GetConnection();
    ActionConnect->setEnabled(idle);
    ActionReconnect->setEnabled(idle && connection != DeviceJobs::Connection::Open &&
                                !bus_.Setting().empty());
    ActionDisconnect->setEnabled(idle && connection != DeviceJobs::Connection::Closed);
    ActionSettings->setEnabled(idle);
}

QDialog* MainWindow::ShowSettingsDialog() {
    jobs_->RequireIdle();
    WindowSettings current;
    current.Entwicklung = entwicklung_;
    current.SdoTimeoutMs = jobs_->SdoTimeoutMs();
    current.SdoRetries = jobs_->SdoRetries();
    if (settings_.ServiceAccessCode != kDefaultServiceAccessCode)
        current.ServiceAccessCode = settings_.ServiceAccessCode;
    auto* dialog = new SettingsDialog(current, ToQ(settings_.UserPath), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        RunGuarded([this, dialog] {
            const std::optional<WindowSettings> edited = dialog->Edited();
            if (!edited) return;
            // Only what changed is kept: a value left as it was may still come from the machine-wide file.
            std::vector<SettingChange> changes;
            if (edited->Entwicklung != entwicklung_)
                changes.push_back({kSettingsSection, "Entwicklung", edited->Entwicklung ? "1" : "0"});
            if (edited->SdoTimeoutMs != jobs_->SdoTimeoutMs())
                changes.push_back({kSettingsSection, "SdoTimeoutMs", std::to_string(edited->SdoTimeoutMs)});
            if (edited->SdoRetries != jobs_->SdoRetries())
                changes.push_back({kSettingsSection, "SdoRetries", std::to_string(edited->SdoRetries)});
            jobs_->SetSdoTimeoutMs(edited->SdoTimeoutMs);
            jobs_->SetSdoRetries(edited->SdoRetries);
            if (dialog->CodeChanged()) {
                settings_.ServiceAccessCode = edited->ServiceAccessCode.value_or(kDefaultServiceAccessCode);
                j1939_->SetServiceAccessCode(settings_.ServiceAccessCode);
                development_->SetServiceAccessCode(settings_.ServiceAccessCode);
                production_->SetServiceAccessCode(settings_.ServiceAccessCode);
                changes.push_back({kSettingsSection, "ServiceAccessCode",
                                   edited->ServiceAccessCode
                                       ? ServiceAccessCodeText(*edited->ServiceAccessCode)
                                       : std::string()});
            }
            if (edited->Entwicklung != entwicklung_) {
                entwicklung_ = edited->Entwicklung;
                if (entwicklung_)
                    ShowAllPages();
                else
                    ShowJ1939PageAlone();
            }
            if (!changes.empty()) SaveUserSettings(changes);
        });
    });
    dialog->open();
    return dialog;
}

void MainWindow::SaveUserSettings(const std::vector<SettingChange>& changes) {
    if (settings_.UserPath.empty())
        throw Exception("The settings cannot be kept: there is no home folder for the user's settings file");
    WriteUserSettings(settings_.UserPath, changes);
}

void MainWindow::ShowJ1939PageAlone() {
    // The J1939 page leaves the page control and covers it: no tabs, the other pages out of reach.
    PageControl1->removeTab(PageControl1->indexOf(j1939_));
    PanelJ1939->layout()->addWidget(j1939_);
    PageControl1->hide();
    j1939_->show();
}

void MainWindow::FormActivate() {
    j1939_->FocusFindDevice();
}

void MainWindow::FormDestroy() {
    if (PageControl1->indexOf(j1939_) < 0) PageControl1->insertTab(0, j1939_, QStringLiteral("J1939"));
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) RunGuarded([this] { FormActivate(); });
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!jobs_->Busy()) {
        // The window's size and place, and the folder its file dialogs last used, for the next start.
        std::vector<SettingChange> changes = {
            {kWindowSection, "Geometry", saveGeometry().toHex().toStdString()}};
        if (const std::string folder = ToStd(LastDialogFolder()); folder != settings_.LastFolder)
            changes.push_back({kWindowSection, "LastFolder", folder});
        RunGuarded([this, &changes] { SaveUserSettings(changes); });
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    if (closeWhenIdle_ || stoppingToClose_) return; // the job is being stopped for this already
    // An EEPROM write asks first. Stopped, it shows which bytes the device holds, then the window closes;
    // otherwise it goes on and the window stays.
    if (eeprom_->Writing()) {
        if (!eeprom_->AskToStopWrite()) return;
        if (jobs_->Busy()) {
            stoppingToClose_ = true;
            eeprom_->StopWrite([this] { QTimer::singleShot(0, this, &QWidget::close); });
            return;
        }
        // It ended while the question was open, and showed how.
        QTimer::singleShot(0, this, &QWidget::close);
        return;
    }
    // Any other job is cancelled; the window closes when it has stopped, without showing its result.
    closeWhenIdle_ = true;
    jobs_->CancelAndDiscard();
}

void MainWindow::ActionInfoExecute() {
    AppUtils().ShowAbout();
}
