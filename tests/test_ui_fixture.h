#pragma once
// Shared set-up of the main-window tests: a settings file, the simulated bus, a window, and recorded
// message boxes instead of modal ones.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

#include "app/paths.h"
#include "can/driver.h"
#include "sim/simbus.h"
#include "ui/appdialogs.h"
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

class WindowTest : public ::testing::Test {
protected:
    RecordingDialogs dialogs;
    std::unique_ptr<TForm1> form;

    void SetUp() override {
        RegisterSimBus();
        UnloadCanDriver();
        SetAppDialogs(&dialogs);
        QFile::remove(SettingsPath());
    }

    void TearDown() override {
        form.reset();
        UnloadCanDriver();
        SetAppDialogs(nullptr);
        QFile::remove(SettingsPath());
    }

    static QString SettingsPath() { return QString::fromStdString(SettingsFilePath()); }

    static void WriteSettings(const QString& body) {
        QFile file(SettingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(body.toUtf8());
    }

    // Opens the window on a bus; development mode shows all three pages.
    void Open(const std::string& bus = "sim", bool development = false) {
        if (development) WriteSettings(QStringLiteral("[Vexlor]\r\nEntwicklung=1\r\n"));
        SetBusSpec(bus);
        form = std::make_unique<TForm1>();
    }

    SimBus& Bus() {
        SimBus* bus = ActiveSimBus();
        if (!bus) throw std::runtime_error("no simulated bus");
        return *bus;
    }
    std::array<uint8_t, 256> DeviceBytes() {
        std::array<uint8_t, 256> bytes{};
        Bus().WithTransmitter(0, [&](SimTransmitter& t) { bytes = t.Eeprom(); });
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
