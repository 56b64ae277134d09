#include "ui/spinedit.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <algorithm>

SpinEdit::SpinEdit(int minimum, int maximum, int value, QWidget* parent)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(std::max(minimum, maximum)) {
    setAccelerated(true);
    lineEdit()->setText(QString::number(Clamp(value)));
    connect(lineEdit(), &QLineEdit::textChanged, this, [this] { emit changed(this->value()); });
}

int SpinEdit::Clamp(int value) const {
    return std::clamp(value, minimum_, maximum_);
}

bool SpinEdit::TextValue(int& value) const {
    bool ok = false;
    const int v = text().toInt(&ok, 10);
    if (ok) value = v;
    return ok;
}

int SpinEdit::value() const {
    int v = minimum_;
    return TextValue(v) ? v : minimum_;
}

void SpinEdit::setValue(int value) {
    const QString shown = QString::number(Clamp(value));
    if (shown != text()) lineEdit()->setText(shown);
}

void SpinEdit::setRange(int minimum, int maximum) {
    minimum_ = minimum;
    maximum_ = std::max(minimum, maximum);
    setValue(value());
}

void SpinEdit::setText(const QString& text) {
    lineEdit()->setText(text);
}

void SpinEdit::stepBy(int steps) {
    // Widened so that a step at the ends of the int range cannot overflow.
    const long long next = static_cast<long long>(value()) + steps;
    setValue(static_cast<int>(std::clamp<long long>(next, minimum_, maximum_)));
    selectAll();
}

QAbstractSpinBox::StepEnabled SpinEdit::stepEnabled() const {
    if (isReadOnly()) return StepNone;
    StepEnabled enabled = StepNone;
    const int v = value();
    if (v < maximum_) enabled |= StepUpEnabled;
    if (v > minimum_) enabled |= StepDownEnabled;
    return enabled;
}

// The text is free: anything that is not an integer counts as the minimum.
QValidator::State SpinEdit::validate(QString&, int&) const {
    return QValidator::Acceptable;
}

void SpinEdit::fixup(QString&) const {}

void SpinEdit::ClampTyped() {
    int v = 0;
    if (TextValue(v) && Clamp(v) != v) setValue(v);
}

void SpinEdit::focusOutEvent(QFocusEvent* event) {
    QAbstractSpinBox::focusOutEvent(event);
    ClampTyped();
}

QSize SpinEdit::sizeHint() const {
    ensurePolished();
    const QFontMetrics fm(fontMetrics());
    const int digits = std::max(fm.horizontalAdvance(QString::number(minimum_)),
                                fm.horizontalAdvance(QString::number(maximum_)));
    const int w =
        std::max(digits, fm.horizontalAdvance(QStringLiteral("000"))) + fm.horizontalAdvance(u' ') * 2;
    const int h = lineEdit()->sizeHint().height();
    QStyleOptionSpinBox opt;
    initStyleOption(&opt);
    return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, QSize(w, h), this);
}

QSize SpinEdit::minimumSizeHint() const {
    return sizeHint();
}
