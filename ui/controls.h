#pragma once
// Small helpers the window's pages share: text conversion, named controls, labels with buddies, result
// tables.
#include <QLabel>
#include <QString>
#include <initializer_list>
#include <string>

class QTableWidget;

inline QString ToQ(const std::string& text) {
    return QString::fromStdString(text);
}
inline std::string ToStd(const QString& text) {
    return text.toStdString();
}

// Every control carries its component name as object name, so that tests and automation find it.
template <class W> W* Named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

inline QLabel* MakeLabel(const QString& text, QWidget* buddy, const char* name = nullptr) {
    auto* label = new QLabel(text);
    if (name) label->setObjectName(QString::fromLatin1(name));
    label->setBuddy(buddy);
    return label;
}

// A caption as plain text, without the marker of its mnemonic: "J1939 &Read" is "J1939 Read", and "&&"
// stands for "&". For texts that name a control's action (job names, box captions).
QString WithoutMnemonic(const QString& caption);

// The tool tip of a spin box (SpinEdit, QSpinBox): what it sets, then its range as it stands and the unit,
// "what (1..65535 ms)".
template <class Spin> void SetRangeToolTip(Spin* spin, const QString& what, const QString& unit = QString()) {
    QString range = QStringLiteral("%1..%2").arg(spin->minimum()).arg(spin->maximum());
    if (!unit.isEmpty()) range += u' ' + unit;
    spin->setToolTip(QStringLiteral("%1 (%2)").arg(what, range));
}

// A table of results that is read, not edited: no row numbers, whole rows selected, the columns as wide as
// their contents and the last one taking the rest.
QTableWidget* ResultTable(const char* name, std::initializer_list<const char*> columns);

// The text shown when a device control is used while the adapter could not be opened.
inline constexpr const char* kAdapterNotOpenText = "The CAN adapter is not open";
