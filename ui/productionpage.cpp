#include "ui/productionpage.h"

#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "can/busspec.h"
#include "production/databaseurl.h"
#include "production/journal.h"
#include "production/recordstore.h"
#include "production/station.h"
#include "production/stationlog.h"
#include "production/stationrecords.h"
#include "ui/appdialogs.h"
#include "ui/controls.h"
#include "util/bitrate.h"
#include "util/errors.h"

using namespace production;

namespace {

// The results the table keeps, newest first.
constexpr int kResultRows = 50;

// The large state's looks: a half-changed device stands out from an untouched one.
const char* const kPassStyle = "color: #1a7f37";
const char* const kFailStyle = "color: #c62828";
const char* const kPartialStyle = "color: #000000; background-color: #ffb300";
const char* const kWorkingStyle = "color: #1f5fbf";

const char* StyleOf(AttemptResult result) {
    switch (result) {
    case AttemptResult::Pass:
        return kPassStyle;
    case AttemptResult::Partial:
        return kPartialStyle;
    case AttemptResult::Fail:
    case AttemptResult::Interrupted:
        break;
    }
    return kFailStyle;
}

// How bad a result is for the large state: a partial device is the worst, it needs a look.
int Badness(AttemptResult result) {
    switch (result) {
    case AttemptResult::Pass:
        return 0;
    case AttemptResult::Fail:
        return 1;
    case AttemptResult::Interrupted:
        return 2;
    case AttemptResult::Partial:
        break;
    }
    return 3;
}

// The colours of a state's look (a style sheet of color and background-color) as a table cell shows them.
void ApplyLook(QTableWidgetItem* item, const QString& style) {
    item->setForeground(QBrush());
    item->setBackground(QBrush());
    for (const QString& part : style.split(';', Qt::SkipEmptyParts)) {
        const QString key = part.section(':', 0, 0).trimmed();
        const QColor colour(part.section(':', 1).trimmed());
        if (key == QLatin1String("color")) item->setForeground(colour);
        if (key == QLatin1String("background-color")) item->setBackground(colour);
    }
}

// The columns of the table of stations.
enum StationColumn {
    kBusColumn,
    kRateColumn,
    kStateColumn,
    kPassedColumn,
    kPartialColumn,
    kFailedColumn,
    kReasonColumn
};

QString UserName() {
    for (const char* name : {"USER", "LOGNAME"})
        if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0') return QString::fromLocal8Bit(v);
    return QStringLiteral("unknown");
}

} // namespace

ProductionPage::ProductionPage(DeviceJobs& jobs, QWidget* parent) : QWidget(parent), jobs_(jobs) {
    setObjectName(QStringLiteral("TabSheetProduction"));
    Build();
    controls_.Add(btnProductionOpenProfile);
    controls_.Add(btnProductionStart, false);
    connect(&jobs_, &DeviceJobs::busyChanged, this, [this](bool busy) { controls_.SetBusy(busy); });
    connect(btnProductionOpenProfile, &QPushButton::clicked, this,
            Guarded(this, &ProductionPage::btnProductionOpenProfileClick));
    connect(btnProductionStart, &QPushButton::clicked, this,
            Guarded(this, &ProductionPage::btnProductionStartClick));
    connect(btnProductionStop, &QPushButton::clicked, this,
            Guarded(this, &ProductionPage::btnProductionStopClick));
    connect(btnProductionAddBus, &QPushButton::clicked, this,
            Guarded(this, &ProductionPage::btnProductionAddBusClick));
    connect(btnProductionRemoveBus, &QPushButton::clicked, this,
            Guarded(this, &ProductionPage::btnProductionRemoveBusClick));
    connect(&jobs_, &DeviceJobs::connected, this, [this] { ShowWindowBus(); });
    ShowWindowBus();
    UpdateControls();
}

void ProductionPage::Build() {
    auto* layout = new QVBoxLayout(this);

    auto* profileRow = new QHBoxLayout;
    btnProductionOpenProfile =
        Named(new QPushButton(QStringLiteral("&Open Profile ...")), "btnProductionOpenProfile");
    btnProductionOpenProfile->setToolTip(
        QStringLiteral("Open the production profile (.json) that says what each transmitter is given"));
    LabelProductionProfile = Named(new QLabel(QStringLiteral("No profile")), "LabelProductionProfile");
    LabelProductionProfile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    profileRow->addWidget(btnProductionOpenProfile);
    profileRow->addWidget(LabelProductionProfile, 1);
    layout->addLayout(profileRow);
    MemoProductionProfile = Named(new QPlainTextEdit, "MemoProductionProfile");
    MemoProductionProfile->setReadOnly(true);
    MemoProductionProfile->setMaximumHeight(8 * fontMetrics().height());
    layout->addWidget(MemoProductionProfile);

    auto* form = new QFormLayout;
    EditProductionStation = Named(new QLineEdit(QSysInfo::machineHostName()), "EditProductionStation");
    EditProductionOperator = Named(new QLineEdit(UserName()), "EditProductionOperator");
    EditProductionDatabase = Named(new QLineEdit(QString::fromStdString("sqlite:" + DefaultDatabasePath())),
                                   "EditProductionDatabase");
    EditProductionStation->setToolTip(QStringLiteral("The station's name, kept with every record"));
    EditProductionOperator->setToolTip(QStringLiteral("The operator's name, kept with every record"));
    EditProductionDatabase->setToolTip(QStringLiteral(
        "sqlite:PATH, or postgresql://USER:PASSWORD@HOST:PORT/DATABASE for a plant's database"));
    form->addRow(MakeLabel(QStringLiteral("Station"), EditProductionStation), EditProductionStation);
    form->addRow(MakeLabel(QStringLiteral("Operator"), EditProductionOperator), EditProductionOperator);
    form->addRow(MakeLabel(QStringLiteral("Records"), EditProductionDatabase), EditProductionDatabase);
    // A password typed into the URL moves to a masked field of its own, so that it is never shown.
    EditProductionPassword = Named(new QLineEdit, "EditProductionPassword");
    EditProductionPassword->setEchoMode(QLineEdit::Password);
    EditProductionPassword->setToolTip(
        QStringLiteral("The database's password, if it needs one: masked, never shown in Records"));
    EditProductionPassword->setPlaceholderText(QStringLiteral("the database's password, if it needs one"));
    form->addRow(MakeLabel(QStringLiteral("Password"), EditProductionPassword), EditProductionPassword);
    connect(EditProductionDatabase, &QLineEdit::editingFinished, this, [this] { HidePassword(); });
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout;
    btnProductionStart = Named(new QPushButton(QStringLiteral("&Start")), "btnProductionStart");
    btnProductionStart->setToolTip(
        QStringLiteral("Provision each transmitter plugged in by the profile and record its result"));
    btnProductionStop = Named(new QPushButton(QStringLiteral("Sto&p")), "btnProductionStop");
    btnProductionStop->setToolTip(QStringLiteral("Stop the station after the current device"));
    buttons->addWidget(btnProductionStart);
    buttons->addWidget(btnProductionStop);
    buttons->addStretch(1);
    LabelProductionRecords = Named(new QLabel, "LabelProductionRecords");
    buttons->addWidget(LabelProductionRecords);
    LabelProductionCounters = Named(new QLabel, "LabelProductionCounters");
    buttons->addWidget(LabelProductionCounters);
    layout->addLayout(buttons);

    LabelProductionState = Named(new QLabel(QStringLiteral("Stopped")), "LabelProductionState");
    QFont big = LabelProductionState->font();
    big.setPointSize(28);
    big.setBold(true);
    LabelProductionState->setFont(big);
    LabelProductionState->setAlignment(Qt::AlignCenter);
    LabelProductionState->setMinimumHeight(QFontMetrics(big).height() + 16);
    layout->addWidget(LabelProductionState);
    LabelProductionIdentity = Named(new QLabel, "LabelProductionIdentity");
    LabelProductionIdentity->setAlignment(Qt::AlignCenter);
    QFont medium = LabelProductionIdentity->font();
    medium.setPointSize(14);
    LabelProductionIdentity->setFont(medium);
    layout->addWidget(LabelProductionIdentity);
    LabelProductionReason = Named(new QLabel, "LabelProductionReason");
    LabelProductionReason->setAlignment(Qt::AlignCenter);
    LabelProductionReason->setWordWrap(true);
    layout->addWidget(LabelProductionReason);

    TableProductionResults =
        ResultTable("TableProductionResults", {"Time", "Node", "Identity Number", "Serial Number", "Result",
                                               "Record", "Reason", "Bus"});
    layout->addWidget(TableProductionResults, 1);

    // A station per bus: the window's bus first, then the buses added, each with its bit rate.
    TableProductionStations = ResultTable(
        "TableProductionStations", {"Bus", "Bit Rate", "State", "Passed", "Partial", "Failed", "Reason"});
    TableProductionStations->setEditTriggers(QAbstractItemView::DoubleClicked |
                                             QAbstractItemView::EditKeyPressed |
                                             QAbstractItemView::AnyKeyPressed);
    TableProductionStations->setSelectionBehavior(QAbstractItemView::SelectItems);
    TableProductionStations->setSelectionMode(QAbstractItemView::SingleSelection);
    TableProductionStations->setToolTip(QStringLiteral(
        "A station on each bus: the window's bus first; a bus added after it gets its own station, with "
        "the bus setting typed into its row (sim, socketcan:can1, virtualcan:can1, a driver library) and "
        "its bit rate"));
    TableProductionStations->setMaximumHeight(7 * fontMetrics().height());
    TableProductionStations->insertRow(0);
    auto* stationButtons = new QHBoxLayout;
    btnProductionAddBus = Named(new QPushButton(QStringLiteral("&Add Bus")), "btnProductionAddBus");
    btnProductionAddBus->setToolTip(
        QStringLiteral("Add a row for another bus, whose station runs beside the window's bus's"));
    btnProductionRemoveBus = Named(new QPushButton(QStringLiteral("Re&move Bus")), "btnProductionRemoveBus");
    btnProductionRemoveBus->setToolTip(
        QStringLiteral("Remove the selected bus's row (not the window's bus)"));
    stationButtons->addWidget(btnProductionAddBus);
    stationButtons->addWidget(btnProductionRemoveBus);
    stationButtons->addStretch(1);
    layout->insertLayout(layout->indexOf(LabelProductionState), stationButtons);
    layout->insertWidget(layout->indexOf(LabelProductionState), TableProductionStations);
    ShowState(QStringLiteral("Stopped"), QString());
}

void ProductionPage::LoadProfile(const QString& path) {
    try {
        profile_ = std::make_shared<const Profile>(production::LoadProfile(path.toStdString()));
    } catch (const ProfileError& e) {
        throw Exception(std::string("The profile is not used: ") + e.what());
    }
    LabelProductionProfile->setText(
        QStringLiteral("%1 (SHA-256 %2...)").arg(ToQ(profile_->Name), ToQ(profile_->Sha256.substr(0, 12))));
    LabelProductionProfile->setToolTip(QFileInfo(path).absoluteFilePath());
    MemoProductionProfile->setPlainText(QString::fromUtf8(profile_->Text));
    UpdateControls();
}

void ProductionPage::btnProductionOpenProfileClick() {
    const QString path =
        Dialogs().OpenFileName(this, {QStringLiteral("Profiles (*.json)"), QStringLiteral("All files (*)")},
                               QStringLiteral("Profiles (*.json)"));
    if (!path.isEmpty()) LoadProfile(path);
}

void ProductionPage::btnProductionStartClick() {
    jobs_.Require();
    if (!profile_) throw Exception("Open a profile first");
    const std::string station = ToStd(EditProductionStation->text().trimmed());
    const std::string operatorName = ToStd(EditProductionOperator->text().trimmed());
    if (station.empty()) throw Exception("The station needs a name");
    if (operatorName.empty()) throw Exception("The operator needs a name");
    const std::vector<BusChoice> added = AddedBuses();
    HidePassword();
    DatabaseUrl url;
    try {
        url = ParseDatabaseUrl(ToStd(EditProductionDatabase->text().trimmed()));
    } catch (const RecordError& e) {
        throw Exception(std::string("Records: ") + e.what());
    }
    if (!EditProductionPassword->text().isEmpty()) url.Password = ToStd(EditProductionPassword->text());
    // What the stations report reaches the page in batches, never faster than the page takes them.
    auto outbox =
        std::make_shared<JobOutbox<Event>>(this, [this](std::vector<Event>& batch) { Show(batch); });
    struct End {
        std::vector<StationEnd> Stations;
        std::string Error; // the records or an added bus could not be opened
    };
    running_ = true;
    stations_.assign(added.size() + 1, StationView{});
    UpdateControls();
    ShowState(QStringLiteral("Starting"), QString());
    LabelProductionIdentity->clear();
    LabelProductionReason->clear();
    for (std::size_t i = 0; i < stations_.size(); ++i) {
        for (int column : {kPassedColumn, kPartialColumn, kFailedColumn})
            SetStationCell(static_cast<int>(i), column, QStringLiteral("0"));
        SetStationCell(static_cast<int>(i), kStateColumn, QStringLiteral("Starting"));
        SetStationCell(static_cast<int>(i), kReasonColumn, QString());
    }
    const std::string windowBus = BusSpecForMessages(jobs_.WindowBus().Setting());
    jobs_.Start(
        QStringLiteral("Production"),
        [profile = profile_, code = code_, url, station, operatorName, outbox, added, windowBus,
         &buses = jobs_.WindowBus().Factory()](const DeviceJob& job) {
            End end;
            try {
                RecordStore store(url);
                StationRecords records(store, Journal::For(station, url));
                StationLog log(records, station, operatorName, *profile);
                // The added buses are this job's: opened here before any device is touched, closed here once
                // every station has ended.
                std::vector<std::unique_ptr<Bus>> opened;
                std::vector<StationBus> on{{&job.bus, windowBus}};
                for (const BusChoice& choice : added) {
                    try {
                        opened.push_back(buses.Open(choice));
                    } catch (const std::exception& e) {
                        throw Exception("The bus " + BusSpecForMessages(choice.Bus) +
                                        " cannot be opened: " + BusOpenFailureText(e));
                    }
                    on.push_back({opened.back().get(), BusSpecForMessages(choice.Bus)});
                }
                ProvisionOptions options;
                options.UsedProfile = profile.get();
                options.Code = code;
                options.Log = &log;
                options.SdoRetries = job.sdoRetries;
                const StationEventsOf events = [&](std::size_t bus) {
                    StationEvents e;
                    e.Waiting = [&, bus] {
                        outbox->Push({Event::Kind::Waiting, 0, std::nullopt, 0, bus, {}});
                    };
                    e.Working = [&, bus](uint8_t node) {
                        outbox->Push({Event::Kind::Working, node, std::nullopt, 0, bus, {}});
                    };
                    e.Done = [&, bus](const DeviceResult& r) {
                        outbox->Push({Event::Kind::Done, r.Node, r, 0, bus, {}});
                    };
                    e.Records = [&, bus](std::size_t waiting) {
                        outbox->Push({Event::Kind::Records, 0, std::nullopt, waiting, bus, {}});
                    };
                    return e;
                };
                end.Stations =
                    RunStations(on, job.sdoTimeoutMs, options, job.control.Cancel, events,
                                [&](std::size_t bus, const StationEnd& ended) {
                                    outbox->Push({Event::Kind::Ended, 0, std::nullopt, 0, bus, ended.Error});
                                });
            } catch (const std::exception& e) {
                end.Error = e.what();
            }
            return end;
        },
        [this, outbox](const End& end) {
            outbox->Flush();
            // The window's bus's failure, or the first other's, stands in the large state.
            std::string error = end.Error;
            for (std::size_t i = 0; i < end.Stations.size() && error.empty(); ++i)
                if (!end.Stations[i].Error.empty())
                    error =
                        i == 0
                            ? end.Stations[i].Error
                            : ToStd(TableProductionStations->item(static_cast<int>(i), kBusColumn)->text()) +
                                  ": " + end.Stations[i].Error;
            if (!end.Error.empty())
                for (std::size_t i = 0; i < stations_.size(); ++i)
                    SetStationCell(static_cast<int>(i), kStateColumn, QStringLiteral("Stopped"));
            if (!error.empty()) {
                ShowError(error);
                return;
            }
            ShowState(QStringLiteral("Stopped"), QString());
            LabelProductionReason->clear();
            jobs_.Note(
                QStringLiteral("Station stopped: %1").arg(ToQ(CountsText(passed_, partial_, failed_))));
        },
        [this] {
            running_ = false;
            UpdateControls();
        });
}

void ProductionPage::btnProductionStopClick() {
    if (!running_) return;
    jobs_.Cancel();
    LabelProductionReason->setText(QStringLiteral("Stops after the devices in work"));
}

void ProductionPage::Show(const std::vector<Event>& events) {
    for (const Event& e : events) {
        StationView& view = stations_[e.Station];
        const int row = static_cast<int>(e.Station);
        switch (e.What) {
        case Event::Kind::Waiting:
            view.Batch.clear();
            ShowStation(e.Station, {QStringLiteral("Waiting"), QString(), QString(),
                                    QStringLiteral("Plug in the next transmitter")});
            break;
        case Event::Kind::Working:
            view.Working.insert(e.Node);
            ShowStation(e.Station, WorkText(view));
            break;
        case Event::Kind::Done: {
            const DeviceResult& r = *e.Result;
            view.Working.erase(r.Node);
            const bool partial = r.Result == AttemptResult::Partial;
            (r.Passed() ? view.Passed : partial ? view.Partial : view.Failed) += 1;
            (r.Passed() ? passed_ : partial ? partial_ : failed_) += 1;
            SetStationCell(row, kPassedColumn, QString::number(view.Passed));
            SetStationCell(row, kPartialColumn, QString::number(view.Partial));
            SetStationCell(row, kFailedColumn, QString::number(view.Failed));
            view.Batch.push_back(r);
            AddResultRow(r);
            ShowStation(e.Station, view.Working.empty() ? ResultsText(view) : WorkText(view));
            break;
        }
        case Event::Kind::Records:
            LabelProductionRecords->setText(e.Waiting == 0
                                                ? QString()
                                                : QStringLiteral("%1 %2 for the database")
                                                      .arg(e.Waiting)
                                                      .arg(e.Waiting == 1 ? QStringLiteral("record waits")
                                                                          : QStringLiteral("records wait")));
            break;
        case Event::Kind::Ended:
            // Its row says how it ended; the large state waits for the end of the job.
            SetStationCell(row, kStateColumn, QStringLiteral("Stopped"));
            SetStationCell(row, kReasonColumn, ToQ(e.Error));
            break;
        }
    }
    LabelProductionCounters->setText(
        QStringLiteral("Passed: %1   Partial: %2   Failed: %3").arg(passed_).arg(partial_).arg(failed_));
}

ProductionPage::StateText ProductionPage::WorkText(const StationView& view) {
    QStringList nodes;
    for (uint8_t node : view.Working) nodes << QString::number(node);
    return {QStringLiteral("Working"), QLatin1String(kWorkingStyle),
            view.Working.size() == 1 ? QStringLiteral("Node %1").arg(nodes.front())
                                     : QStringLiteral("Nodes %1").arg(nodes.join(", ")),
            view.Batch.empty() ? QString() : QStringLiteral("%1 done").arg(view.Batch.size())};
}

ProductionPage::StateText ProductionPage::ResultsText(const StationView& view) {
    // The worst result stands for the devices that came together; the reason is the first of its kind.
    const DeviceResult* worst = &view.Batch.front();
    for (const DeviceResult& r : view.Batch)
        if (Badness(r.Result) > Badness(worst->Result)) worst = &r;
    StateText text{
        QString::fromLatin1(ResultWord(worst->Result)), QLatin1String(StyleOf(worst->Result)), {}, {}};
    if (view.Batch.size() == 1) {
        const auto identity = worst->IdentityNumber();
        text.Identity = identity ? QStringLiteral("Identity Number %1").arg(*identity)
                                 : QStringLiteral("Node %1").arg(worst->Node);
        text.Reason = worst->Passed() ? QStringLiteral("Unplug the transmitter") : ToQ(worst->Error);
        return text;
    }
    int passed = 0, partial = 0, failed = 0;
    for (const DeviceResult& r : view.Batch)
        (r.Passed() ? passed : r.Result == AttemptResult::Partial ? partial : failed) += 1;
    text.Identity =
        QStringLiteral("%1 devices: %2").arg(view.Batch.size()).arg(ToQ(CountsText(passed, partial, failed)));
    text.Reason = worst->Passed() ? QStringLiteral("Unplug the transmitters")
                                  : QStringLiteral("Node %1: %2").arg(worst->Node).arg(ToQ(worst->Error));
    return text;
}

void ProductionPage::ShowStation(std::size_t station, const StateText& text) {
    const int row = static_cast<int>(station);
    SetStationCell(row, kStateColumn,
                   text.Identity.isEmpty() ? text.State
                                           : QStringLiteral("%1: %2").arg(text.State, text.Identity),
                   text.Style);
    SetStationCell(row, kReasonColumn, text.Reason);
    if (station != 0) return;
    ShowState(text.State, text.Style);
    LabelProductionIdentity->setText(text.Identity);
    LabelProductionReason->setText(text.Reason);
}

void ProductionPage::ShowState(const QString& text, const QString& style) {
    LabelProductionState->setText(text);
    LabelProductionState->setStyleSheet(style);
}

void ProductionPage::ShowError(const std::string& error) {
    for (StationView& view : stations_) {
        view.Working.clear();
        view.Batch.clear();
    }
    ShowState(QStringLiteral("Stopped"), QString());
    LabelProductionIdentity->clear();
    LabelProductionReason->setText(ToQ(error));
    ShowMessage(MessageKind::Error, ToQ(error));
}

void ProductionPage::AddResultRow(const DeviceResult& r) {
    TableProductionResults->insertRow(0);
    const auto number = [](const std::optional<uint32_t>& v) {
        return v ? QString::number(*v) : QStringLiteral("?");
    };
    const QStringList cells = {
        r.Ended.toLocalTime().toString(QStringLiteral("HH:mm:ss")),
        QString::number(r.Node),
        number(r.IdentityNumber()),
        number(r.SerialNumber()),
        QString::fromLatin1(ResultName(r.Result)),
        QString::fromLatin1(RecordPlaceName(r.Record.Where) ? RecordPlaceName(r.Record.Where) : ""),
        ToQ(r.Error),
        ToQ(r.Bus)};
    for (int c = 0; c < cells.size(); ++c)
        TableProductionResults->setItem(0, c, new QTableWidgetItem(cells[c]));
    while (TableProductionResults->rowCount() > kResultRows)
        TableProductionResults->removeRow(TableProductionResults->rowCount() - 1);
}

void ProductionPage::HidePassword() {
    try {
        const DatabaseUrl url = ParseDatabaseUrl(ToStd(EditProductionDatabase->text().trimmed()));
        if (url.Password.empty() || url.Password == "(hidden)") return;
        EditProductionPassword->setText(ToQ(url.Password));
        EditProductionDatabase->setText(ToQ(UrlForPeople(url)));
    } catch (const RecordError&) {
        // Start says what is wrong with it.
    }
}

void ProductionPage::btnProductionAddBusClick() {
    const int row = TableProductionStations->rowCount();
    TableProductionStations->insertRow(row);
    auto* bus = new QTableWidgetItem;
    bus->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
    TableProductionStations->setItem(row, kBusColumn, bus);
    auto* rate = new QComboBox;
    for (uint32_t offered : OfferedBitRates()) rate->addItem(ToQ(BitRateText(offered)), offered);
    rate->setCurrentIndex(rate->findData(jobs_.WindowBus().Choice().BitRate));
    rate->setToolTip(QStringLiteral("The bit rate this bus is opened at"));
    TableProductionStations->setCellWidget(row, kRateColumn, rate);
    TableProductionStations->setCurrentItem(bus);
    TableProductionStations->editItem(bus);
}

void ProductionPage::btnProductionRemoveBusClick() {
    const int row = TableProductionStations->currentRow();
    if (row <= 0) throw Exception("Select the row of an added bus to remove (the window's bus stays)");
    TableProductionStations->removeRow(row);
}

void ProductionPage::ShowWindowBus() {
    const BusConnection& connection = jobs_.WindowBus();
    SetStationCell(0, kBusColumn, ToQ(BusSpecForMessages(connection.Setting())));
    SetStationCell(0, kRateColumn, ToQ(BitRateText(connection.Choice().BitRate)));
}

void ProductionPage::SetStationCell(int row, int column, const QString& text, const QString& style) {
    QTableWidgetItem* item = TableProductionStations->item(row, column);
    if (item == nullptr) {
        item = new QTableWidgetItem;
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        TableProductionStations->setItem(row, column, item);
    }
    item->setText(text);
    if (column == kStateColumn) ApplyLook(item, style);
}

std::vector<BusChoice> ProductionPage::AddedBuses() const {
    const BusConnection& connection = jobs_.WindowBus();
    std::vector<std::string> settings{connection.Setting()};
    std::vector<BusChoice> added;
    for (int row = 1; row < TableProductionStations->rowCount(); ++row) {
        const QTableWidgetItem* item = TableProductionStations->item(row, kBusColumn);
        const std::string setting = item ? ToStd(item->text().trimmed()) : std::string();
        if (setting.empty())
            throw Exception("Type the setting of the bus in row " + std::to_string(row + 1) +
                            " of the stations, or remove the row");
        const std::string shown = BusSpecForMessages(setting);
        if (std::find(settings.begin(), settings.end(), setting) != settings.end())
            throw Exception("The bus " + shown + " has a station already" +
                            (setting == settings.front() ? ": it is the window's bus" : ""));
        if (const std::string problem = connection.Factory().Problem(setting); !problem.empty())
            throw Exception("The bus " + shown + ": " + problem);
        try {
            connection.Factory().CheckOptions(setting);
        } catch (const std::exception& e) {
            throw Exception("The bus " + shown + ": " + e.what());
        }
        const auto* rate =
            qobject_cast<const QComboBox*>(TableProductionStations->cellWidget(row, kRateColumn));
        settings.push_back(setting);
        added.push_back({setting, rate ? rate->currentData().toUInt() : kDefaultBitRate});
    }
    return added;
}

void ProductionPage::UpdateControls() {
    controls_.Allow(btnProductionStart, profile_ != nullptr && !running_);
    btnProductionStop->setEnabled(running_);
    for (QLineEdit* edit :
         {EditProductionStation, EditProductionOperator, EditProductionDatabase, EditProductionPassword})
        edit->setEnabled(!running_);
    // The stations' buses stay as they are while they run.
    for (QWidget* control :
         {static_cast<QWidget*>(btnProductionAddBus), static_cast<QWidget*>(btnProductionRemoveBus)})
        control->setEnabled(!running_);
    TableProductionStations->setEditTriggers(running_ ? QAbstractItemView::NoEditTriggers
                                                      : QAbstractItemView::DoubleClicked |
                                                            QAbstractItemView::EditKeyPressed |
                                                            QAbstractItemView::AnyKeyPressed);
    for (int row = 1; row < TableProductionStations->rowCount(); ++row)
        if (QWidget* rate = TableProductionStations->cellWidget(row, kRateColumn))
            rate->setEnabled(!running_);
}
