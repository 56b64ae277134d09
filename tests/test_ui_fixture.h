#pragma once
// Shared set-up of the main-window tests: a settings file, the simulated bus, a window, recorded message
// boxes instead of modal ones, controls found by their names, and waiting for device jobs to end.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "app/buschoice.h"
#include "can/open.h"
#include "sim/register.h"
#include "sim/simbus.h"
#include "ui/appdialogs.h"
#include "ui/devicejobs.h"
#include "ui/mainwindow.h"
#include "ui/spinedit.h"

// Readable failure output.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& texts, std::ostream* os) {
    *os << '{';
    for (const QString& t : texts) *os << " \"" << t.toStdString() << '"';
    *os << " }";
}

// How long a test waits for a device job before it takes the job for hung.
constexpr int kJobHangMs = 60000;

class WindowTest : public ::testing::Test {
protected:
    RecordingDialogs dialogs;
    // What a program's main makes for the window: the factory of its buses, the settings read once, the bus
    // start-up opens. The window goes before them.
    std::unique_ptr<BusFactory> buses;
    std::unique_ptr<BusConnection> connection;
    std::unique_ptr<MainWindow> form;

    void SetUp() override {
        SetAppDialogs(&dialogs);
        QFile::remove(SettingsPath());
    }

    void TearDown() override {
        Close();
        SetAppDialogs(nullptr);
        QFile::remove(SettingsPath());
    }

    void Close() {
        form.reset();
        connection.reset();
        buses.reset();
    }

    static QString SettingsPath() { return QString::fromStdString(SettingsFilePath()); }

    static void WriteSettings(const QString& body) {
        QFile file(SettingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(body.toUtf8());
    }

    // Opens the window on a bus; development mode shows all four pages.
    void Open(const std::string& bus = "sim", bool development = false) {
        if (development) WriteSettings(QStringLiteral("[Vexlor]\r\nEntwicklung=1\r\n"));
        Settings settings = LoadSettings(true);
        buses = std::make_unique<BusFactory>(SteadyClock());
        RegisterSimBus(*buses, settings.ServiceAccessCode);
        CheckBusSetting(settings, *buses);
        connection = std::make_unique<BusConnection>(*buses, ChooseBus(bus, settings));
        form = std::make_unique<MainWindow>(settings, *connection, SteadyClock());
    }
    void Reopen(const std::string& bus = "sim", bool development = false) {
        Close();
        dialogs.Clear();
        Open(bus, development);
    }

    // A control by its component name; raises when there is none of that kind.
    template <class W = QWidget> W* Find(const char* name) const {
        W* widget = form->findChild<W*>(QString::fromLatin1(name));
        if (!widget) throw std::runtime_error(std::string("no control ") + name);
        return widget;
    }
    QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }
    SpinEdit* Spin(const char* name) const { return Find<SpinEdit>(name); }
    QLineEdit* Edit(const char* name) const { return Find<QLineEdit>(name); }
    QLabel* Label(const char* name) const { return Find<QLabel>(name); }
    QComboBox* Combo(const char* name) const { return Find<QComboBox>(name); }
    QCheckBox* Check(const char* name) const { return Find<QCheckBox>(name); }
    QPlainTextEdit* Memo() const { return Find<QPlainTextEdit>("Memo1"); }
    QTableWidget* Grid() const { return Find<QTableWidget>("StringGridEEPROM"); }

    DeviceJobs& Jobs() const { return form->Jobs(); }
    // Waits until no device job runs; false when one still runs after kJobHangMs.
    bool WaitIdle() const {
        return QTest::qWaitFor([this] { return !form->Jobs().Busy(); }, kJobHangMs);
    }
    // Clicks a button and waits for the device job it started, if any.
    void Click(const char* name) {
        Button(name)->click();
        ASSERT_TRUE(WaitIdle()) << name << " still runs";
    }

    // The EEPROM grid: byte i as text, set as a user's edit would.
    QString Cell(int byteIndex) const {
        const QTableWidgetItem* item = Grid()->item(byteIndex / 16, byteIndex % 16);
        return item ? item->text() : QString();
    }
    void SetCell(int byteIndex, const QString& text) {
        QTableWidgetItem* item = Grid()->item(byteIndex / 16, byteIndex % 16);
        if (!item) {
            item = new QTableWidgetItem;
            Grid()->setItem(byteIndex / 16, byteIndex % 16, item);
        }
        item->setText(text);
    }
    std::array<std::string, 256> Cells() const {
        std::array<std::string, 256> cells;
        for (int i = 0; i < 256; ++i) cells[static_cast<std::size_t>(i)] = Cell(i).toStdString();
        return cells;
    }

    SimBus& Bus() {
        SimBus* bus = connection && connection->Current()
                          ? dynamic_cast<SimBus*>(&connection->Current()->Backend())
                          : nullptr;
        if (!bus) throw std::runtime_error("no simulated bus");
        return *bus;
    }
    std::array<uint8_t, 256> DeviceBytes(std::size_t transmitter = 0) {
        std::array<uint8_t, 256> bytes{};
        Bus().WithTransmitter(transmitter, [&](SimTransmitter& t) { bytes = t.Eeprom(); });
        return bytes;
    }
    void SetDeviceByte(int index, uint8_t value) {
        Bus().WithTransmitter(
            0, [&](SimTransmitter& t) { t.Eeprom()[static_cast<std::size_t>(index)] = value; });
    }
    void SetFaults(const std::function<void(SimFaults&)>& change) {
        SimFaults faults = Bus().Faults();
        change(faults);
        Bus().SetFaults(faults);
    }

    // A user's pick in a drop-down list: the item that starts with prefix.
    static void Pick(QComboBox* box, const QString& prefix) {
        for (int i = 0; i < box->count(); ++i) {
            if (box->itemText(i).startsWith(prefix)) {
                box->setCurrentIndex(i);
                emit box->activated(i);
                return;
            }
        }
        FAIL() << "no item " << prefix.toStdString();
    }

    QStringList Texts() const { return dialogs.Texts(); }
};
