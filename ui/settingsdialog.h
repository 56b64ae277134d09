#pragma once
// The settings dialog ("Bus" > "Settings ..."): development mode, the SDO reply time-out and retries, and
// the service access code in a masked field. The window keeps what it accepts in the user's own settings
// file.
#include <QDialog>
#include <array>
#include <cstdint>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;

// What the dialog edits.
struct WindowSettings {
    bool Entwicklung = false;
    uint16_t SdoTimeoutMs = 150;
    uint8_t SdoRetries = 0;
    // The access code: empty for the built-in one.
    std::optional<std::array<uint8_t, 4>> ServiceAccessCode;
};

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    // file: the user's settings file, where the window keeps what is accepted.
    SettingsDialog(const WindowSettings& current, const QString& file, QWidget* parent = nullptr);

    // The values as edited; empty while the access code is neither empty nor eight hex digits.
    std::optional<WindowSettings> Edited() const;
    // Whether the access code field was changed (an unchanged one is not written).
    bool CodeChanged() const;

private:
    void Check();

    WindowSettings current_;
    QCheckBox* CheckBoxEntwicklung = nullptr;
    QSpinBox* SpinEditSdoTimeout = nullptr;
    QSpinBox* SpinEditSdoRetries = nullptr;
    QLineEdit* edServiceAccessCode = nullptr;
    QLabel* lblSettingsProblem = nullptr;
    QWidget* okButton_ = nullptr;
};
