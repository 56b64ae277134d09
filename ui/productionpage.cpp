#include "ui/productionpage.h"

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
#include <cstdlib>

#include "production/databaseurl.h"
#include "production/journal.h"
#include "production/recordstore.h"
#include "production/station.h"
#include "production/stationlog.h"
#include "production/stationrecords.h"
#include "ui/appdialogs.h"
#include "ui/controls.h"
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
        ResultTable("TableProductionResults",
                    {"Time", "Node", "Identity Number", "Serial Number", "Result", "Record", "Reason"});
    layout->addWidget(TableProductionResults, 1);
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
    HidePassword();
    DatabaseUrl url;
    try {
        url = ParseDatabaseUrl(ToStd(EditProductionDatabase->text().trimmed()));
    } catch (const RecordError& e) {
        throw Exception(std::string("Records: ") + e.what());
    }
    if (!EditProductionPassword->text().isEmpty()) url.Password = ToStd(EditProductionPassword->text());
    // What the station reports reaches the page in batches, never faster than the page takes them.
    auto outbox =
        std::make_shared<JobOutbox<Event>>(this, [this](std::vector<Event>& batch) { Show(batch); });
    struct End {
        StationEnd Station;
        std::string Error; // the records could not be opened
    };
    running_ = true;
    working_.clear();
    batch_.clear();
    UpdateControls();
    ShowState(QStringLiteral("Starting"), QString());
    LabelProductionIdentity->clear();
    LabelProductionReason->clear();
    jobs_.Start(
        QStringLiteral("Production"),
        [profile = profile_, code = code_, url, station, operatorName, outbox](const DeviceJob& job) {
            End end;
            try {
                RecordStore store(url);
                StationRecords records(store, Journal::For(station, url));
                StationLog log(records, station, operatorName, *profile);
                ProvisionOptions options;
                options.UsedProfile = profile.get();
                options.Code = code;
                options.Log = &log;
                options.SdoRetries = job.sdoRetries;
                StationEvents events;
                events.Waiting = [&] { outbox->Push({Event::Kind::Waiting, 0, std::nullopt, 0}); };
                events.Working = [&](uint8_t node) {
                    outbox->Push({Event::Kind::Working, node, std::nullopt, 0});
                };
                events.Done = [&](const DeviceResult& r) { outbox->Push({Event::Kind::Done, r.Node, r}); };
                events.Records = [&](std::size_t waiting) {
                    outbox->Push({Event::Kind::Records, 0, std::nullopt, waiting});
                };
                end.Station = RunStation(job.bus, job.sdoTimeoutMs, options, job.control.Cancel, events);
            } catch (const std::exception& e) {
                end.Error = e.what();
            }
            return end;
        },
        [this, outbox](const End& end) {
            outbox->Flush();
            const std::string error = !end.Error.empty() ? end.Error : end.Station.Error;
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
        switch (e.What) {
        case Event::Kind::Waiting:
            batch_.clear();
            ShowState(QStringLiteral("Waiting"), QString());
            LabelProductionIdentity->clear();
            LabelProductionReason->setText(QStringLiteral("Plug in the next transmitter"));
            break;
        case Event::Kind::Working:
            working_.insert(e.Node);
            ShowWork();
            break;
        case Event::Kind::Done: {
            const DeviceResult& r = *e.Result;
            working_.erase(r.Node);
            (r.Passed() ? passed_ : r.Result == AttemptResult::Partial ? partial_ : failed_) += 1;
            batch_.push_back(r);
            AddResultRow(r);
            if (working_.empty())
                ShowResults();
            else
                ShowWork();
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
        }
    }
    LabelProductionCounters->setText(
        QStringLiteral("Passed: %1   Partial: %2   Failed: %3").arg(passed_).arg(partial_).arg(failed_));
}

void ProductionPage::ShowWork() {
    ShowState(QStringLiteral("Working"), QLatin1String(kWorkingStyle));
    QStringList nodes;
    for (uint8_t node : working_) nodes << QString::number(node);
    LabelProductionIdentity->setText(working_.size() == 1 ? QStringLiteral("Node %1").arg(nodes.front())
                                                          : QStringLiteral("Nodes %1").arg(nodes.join(", ")));
    LabelProductionReason->setText(batch_.empty() ? QString() : QStringLiteral("%1 done").arg(batch_.size()));
}

void ProductionPage::ShowResults() {
    if (batch_.empty()) return;
    // The worst result stands for the devices that came together; the reason is the first of its kind.
    const DeviceResult* worst = &batch_.front();
    for (const DeviceResult& r : batch_)
        if (Badness(r.Result) > Badness(worst->Result)) worst = &r;
    ShowState(QString::fromLatin1(ResultWord(worst->Result)), QLatin1String(StyleOf(worst->Result)));
    if (batch_.size() == 1) {
        const auto identity = worst->IdentityNumber();
        LabelProductionIdentity->setText(identity ? QStringLiteral("Identity Number %1").arg(*identity)
                                                  : QStringLiteral("Node %1").arg(worst->Node));
        LabelProductionReason->setText(worst->Passed() ? QStringLiteral("Unplug the transmitter")
                                                       : ToQ(worst->Error));
        return;
    }
    int passed = 0, partial = 0, failed = 0;
    for (const DeviceResult& r : batch_)
        (r.Passed() ? passed : r.Result == AttemptResult::Partial ? partial : failed) += 1;
    LabelProductionIdentity->setText(
        QStringLiteral("%1 devices: %2").arg(batch_.size()).arg(ToQ(CountsText(passed, partial, failed))));
    LabelProductionReason->setText(
        worst->Passed() ? QStringLiteral("Unplug the transmitters")
                        : QStringLiteral("Node %1: %2").arg(worst->Node).arg(ToQ(worst->Error)));
}

void ProductionPage::ShowState(const QString& text, const QString& style) {
    LabelProductionState->setText(text);
    LabelProductionState->setStyleSheet(style);
}

void ProductionPage::ShowError(const std::string& error) {
    working_.clear();
    batch_.clear();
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
        ToQ(r.Error)};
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

void ProductionPage::UpdateControls() {
    controls_.Allow(btnProductionStart, profile_ != nullptr && !running_);
    btnProductionStop->setEnabled(running_);
    for (QLineEdit* edit :
         {EditProductionStation, EditProductionOperator, EditProductionDatabase, EditProductionPassword})
        edit->setEnabled(!running_);
}
