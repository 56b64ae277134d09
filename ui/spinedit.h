#pragma once
// A spin edit with the semantics the window's handlers rely on:
// - value() is the text read as a decimal integer, or the minimum when the text is no integer;
// - setValue() clamps into the range; leaving the control clamps a typed value that lies outside it;
// - changed() is emitted on every change of the text: when the user types, and when code sets a value
//   whose text differs from the shown one. Setting the value that is already shown emits nothing.
#include <QAbstractSpinBox>

class SpinEdit : public QAbstractSpinBox {
    Q_OBJECT

public:
    SpinEdit(int minimum, int maximum, int value, QWidget* parent = nullptr);

    int value() const;
    void setValue(int value);
    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    void setRange(int minimum, int maximum);
    // Sets the text as if typed (no clamping).
    void setText(const QString& text);

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void changed(int value);

protected:
    StepEnabled stepEnabled() const override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int Clamp(int value) const;
    // The typed text read as an integer, when it is one.
    bool TextValue(int& value) const;
    void ClampTyped();

    int minimum_;
    int maximum_;
};
