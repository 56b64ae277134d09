#include "ui/mainwindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <string>
#include <vector>

#include "app/texts.h"
#include "can/open.h"
#include "ui/aboutbox.h"
#include "ui/appdialogs.h"
#include "ui/controls.h"
#include "ui/developmentpage.h"
#include "ui/devicejobs.h"
#include "ui/eeprompage.h"
#include "ui/j1939page.h"
#include "ui/productionpage.h"
#include "ui/statusbar.h"
#include "ui/transmitterspanel.h"

MainWindow::MainWindow(const Settings& settings, BusConnection& bus, Clock& clock, QWidget* parent)
    : QMainWindow(parent), jobs_(std::make_unique<DeviceJobs>()), settings_(settings), bus_(bus) {
    setObjectName(QStringLiteral("Form1"));
    QFont base(QStringLiteral("Tahoma"), 8);
    base.setStyleHint(QFont::SansSerif);
    setFont(base);

    BuildMenu();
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
    setCentralWidget(PanelJ1939);
    status_ = new DeviceStatusBar(*jobs_, this);
    setStatusBar(status_);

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

    // Esc cancels the running job; it is taken from the controls only while one runs.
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

    // The pages keep the size of the designed client area; the status bar comes on top.
    resize(541, 703 + status_->sizeHint().height());
    if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
    SetDialogParent(this);

    FormCreate();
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
    ActionInfo = Named(new QAction(QStringLiteral("Info ..."), this), "ActionInfo");
    ActionInfo->setProperty("category", QStringLiteral("?"));
    QMenu* help = menuBar()->addMenu(QStringLiteral("?"));
    help->setObjectName(QStringLiteral("MenuHelp"));
    QAction* entry = help->addAction(QStringLiteral("&Info ..."));
    entry->setObjectName(QStringLiteral("MenuInfo"));
    connect(entry, &QAction::triggered, ActionInfo, &QAction::trigger);
    connect(ActionInfo, &QAction::triggered, this, [this] { RunGuarded([this] { ActionInfoExecute(); }); });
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

        // The adapter, at the chosen bit rate: a refusal raises the window's text, a bus that cannot be
        // reached its own.
        jobs_->SetBus(&bus_.Open());

        j1939_->FillPgnList();
    });
    if (!layoutDecided) {
        // The development switch could not be read: the development pages stay out of reach.
        entwicklung_ = false;
        ShowJ1939PageAlone();
    }
    status_->ShowBus(bus_.Setting(), bus_.Choice().BitRate);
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
