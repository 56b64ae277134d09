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

// A table of results that is read, not edited: no row numbers, whole rows selected, the columns as wide as
// their contents and the last one taking the rest.
QTableWidget* ResultTable(const char* name, std::initializer_list<const char*> columns);

// The text shown when a device control is used while the adapter could not be opened.
inline constexpr const char* kAdapterNotOpenText = "The CAN adapter is not open";
