#include "ui/settingsdialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/settings.h"
#include "ui/controls.h"

SettingsDialog::SettingsDialog(const WindowSettings& current, const QString& file, QWidget* parent)
    : QDialog(parent), current_(current) {
    setObjectName(QStringLiteral("SettingsDialog"));
    setWindowTitle(QStringLiteral("Settings"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    CheckBoxEntwicklung = Named(new QCheckBox(QStringLiteral("&Development, EEPROM and Production pages")),
                                "CheckBoxEntwicklung");
    CheckBoxEntwicklung->setToolTip(
        QStringLiteral("Development mode: the Entwicklung, EEPROM and Production pages beside J1939"));
    CheckBoxEntwicklung->setChecked(current.Entwicklung);
    form->addRow(QString(), CheckBoxEntwicklung);
    SpinEditSdoTimeout = Named(new QSpinBox, "SpinEditSdoTimeout");
    SpinEditSdoTimeout->setRange(1, 60000);
    SpinEditSdoTimeout->setSuffix(QStringLiteral(" ms"));
    SpinEditSdoTimeout->setValue(current.SdoTimeoutMs);
    SetRangeToolTip(SpinEditSdoTimeout, QStringLiteral("How long a request waits for the device's answer"),
                    QStringLiteral("ms"));
    form->addRow(QStringLiteral("SDO reply time-out"), SpinEditSdoTimeout);
    SpinEditSdoRetries = Named(new QSpinBox, "SpinEditSdoRetries");
    SpinEditSdoRetries->setRange(0, 10);
    SpinEditSdoRetries->setValue(current.SdoRetries);
    SetRangeToolTip(SpinEditSdoRetries,
                    QStringLiteral("How often a request that got no answer in time is sent again"));
    form->addRow(QStringLiteral("SDO retries"), SpinEditSdoRetries);
    edServiceAccessCode = Named(new QLineEdit, "edServiceAccessCode");
    edServiceAccessCode->setEchoMode(QLineEdit::Password);
    edServiceAccessCode->setMaxLength(8);
    edServiceAccessCode->setPlaceholderText(QStringLiteral("the built-in code"));
    edServiceAccessCode->setToolTip(QStringLiteral(
        "The code that opens the transmitters' service access: eight hexadecimal digits without prefix, "
        "empty for the built-in code"));
    edServiceAccessCode->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9A-Fa-f]{0,8}")), edServiceAccessCode));
    if (current.ServiceAccessCode)
        edServiceAccessCode->setText(ToQ(ServiceAccessCodeText(*current.ServiceAccessCode)));
    edServiceAccessCode->setModified(false);
    form->addRow(QStringLiteral("Service access code"), edServiceAccessCode);
    layout->addLayout(form);

    setMinimumWidth(420);
    auto* where =
        new QLabel(QStringLiteral("Kept in %1, which only you can read once it holds the code.").arg(file));
    where->setWordWrap(true);
    where->setTextFormat(Qt::PlainText);
    layout->addWidget(where);
    lblSettingsProblem = Named(new QLabel, "lblSettingsProblem");
    lblSettingsProblem->setTextFormat(Qt::PlainText);
    lblSettingsProblem->setWordWrap(true);
    layout->addWidget(lblSettingsProblem);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    okButton_ = buttons->button(QDialogButtonBox::Ok);
    okButton_->setObjectName(QStringLiteral("btnSettingsOk"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("btnSettingsCancel"));
    okButton_->setToolTip(QStringLiteral("Keep the settings in your settings file and apply them now"));
    buttons->button(QDialogButtonBox::Cancel)->setToolTip(QStringLiteral("Close without changing anything"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(edServiceAccessCode, &QLineEdit::textChanged, this, [this] { Check(); });
    Check();
}

void SettingsDialog::Check() {
    const bool valid = Edited().has_value();
    okButton_->setEnabled(valid);
    lblSettingsProblem->setText(
        valid ? QString()
              : QStringLiteral("The service access code is eight hexadecimal digits, or "
                               "empty for the built-in code."));
}

std::optional<WindowSettings> SettingsDialog::Edited() const {
    WindowSettings edited;
    edited.Entwicklung = CheckBoxEntwicklung->isChecked();
    edited.SdoTimeoutMs = static_cast<uint16_t>(SpinEditSdoTimeout->value());
    edited.SdoRetries = static_cast<uint8_t>(SpinEditSdoRetries->value());
    const std::string code = ToStd(edServiceAccessCode->text());
    if (!code.empty()) {
        edited.ServiceAccessCode = ParseServiceAccessCode(code);
        if (!edited.ServiceAccessCode) return std::nullopt;
    }
    return edited;
}

bool SettingsDialog::CodeChanged() const {
    return edServiceAccessCode->isModified();
}
