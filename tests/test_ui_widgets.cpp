// The spin edit's value and change semantics, and the application's error display.
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "ui/appdialogs.h"
#include "ui/spinedit.h"
#include "util/errors.h"

namespace {

// Drives the spin edit through its text, value, steps and change signal, then follows an exception
// from a guarded handler to the error box. Key presses and focus loss are sent as ready-made
// events, which are delivered before sendEvent returns, so each check can follow at once.
// LeaveControl stands for the user tabbing away, the moment at which typed text is clamped. For
// the error box a recorder takes the place of the dialogs, so the box can be examined as data.
void LeaveControl(SpinEdit& edit) {
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(&edit, &out);
}

} // namespace

TEST(SpinEdit, ValueIsTheTextAsDecimalIntegerOrTheMinimum) {
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {{"42", 42},  {"abc", 5}, {"", 5},      {"-", 5},
                          {"0x10", 5}, {"1.5", 5}, {"999", 999}, {"-3", -3}};
    // Minimum 5, maximum 255, start value 100. A minimum other than 0 tells a fallback to the
    // minimum from a fallback to zero. 999 and -3 lie outside the range and still come back as
    // they are, since reading does not clamp.
    SpinEdit edit(5, 255, 100);
    for (const Case& c : cases) {
        edit.setText(QString::fromLatin1(c.text));
        EXPECT_EQ(edit.value(), c.value) << c.text;
    }
}

TEST(SpinEdit, CodeSetsClampAndSignalOnlyWhenTheShownTextChanges) {
    SpinEdit edit(1, 65535, 100);
    QSignalSpy changed(&edit, &SpinEdit::changed);
    // The control shows 100 since its construction, so this set changes no text and must not
    // signal.
    edit.setValue(100);
    EXPECT_EQ(changed.count(), 0);
    edit.setValue(0);
    EXPECT_EQ(edit.text(), QStringLiteral("1"));
    EXPECT_EQ(changed.count(), 1);
    edit.setValue(70000);
    EXPECT_EQ(edit.text(), QStringLiteral("65535"));
    EXPECT_EQ(changed.count(), 2);
    edit.setValue(65535);
    EXPECT_EQ(changed.count(), 2);
    // Text that is no number counts as the minimum, but setting the minimum still changes the shown text.
    edit.setText(QStringLiteral("x"));
    EXPECT_EQ(changed.count(), 3);
    edit.setValue(1);
    EXPECT_EQ(edit.text(), QStringLiteral("1"));
    EXPECT_EQ(changed.count(), 4);
}

TEST(SpinEdit, TypingSignalsEveryKeystrokeAndLeavingClampsOutOfRangeValues) {
    SpinEdit edit(0, 255, 0);
    edit.show();
    edit.setFocus();
    QSignalSpy changed(&edit, &SpinEdit::changed);
    edit.setText(QString());
    // Drops whatever emptying the text has signalled, so that the count below is that of the three
    // keys.
    changed.clear();
    for (const char* key : {"3", "0", "0"}) {
        // The key code is 0: the digit reaches the control through the event's text alone.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromLatin1(key));
        QApplication::sendEvent(&edit, &press);
    }
    EXPECT_EQ(edit.text(), QStringLiteral("300"));
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(edit.value(), 300) << "a typed value is not clamped before the control is left";
    LeaveControl(edit);
    EXPECT_EQ(edit.text(), QStringLiteral("255"));

    edit.setText(QStringLiteral("abc"));
    LeaveControl(edit);
    EXPECT_EQ(edit.text(), QStringLiteral("abc")) << "text that is no number is left as it is";
    EXPECT_EQ(edit.value(), 0);
}

TEST(SpinEdit, StepsStayInRange) {
    SpinEdit edit(0, 7, 6);
    // 6 + 1 reaches the maximum 7, a further step stays there, and 7 - 20 = -13 is held at 0.
    edit.stepBy(1);
    EXPECT_EQ(edit.value(), 7);
    edit.stepBy(1);
    EXPECT_EQ(edit.value(), 7);
    edit.stepBy(-20);
    EXPECT_EQ(edit.value(), 0);
}

TEST(ErrorDisplay, AppendsAFullStopAfterCharactersAboveIt) {
    struct Case {
        const char* message;
        const char* shown;
    };
    const Case cases[] = {
        {"Range check error", "Range check error."},
        {"Datei zu Ende!", "Datei zu Ende!"},
        {"done.", "done."},
        {"a-", "a-"},   // '-' lies below '.'
        {"a/", "a/."},  // '/' lies above '.'
        {"(x)", "(x)"}, // ')' lies below '.'
        {"", ""},
        {"Ger\xc3\xa4t", "Ger\xc3\xa4t."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorDisplayText(QString::fromUtf8(c.message)), QString::fromUtf8(c.shown)) << c.message;
}

TEST(ErrorDisplay, AnExceptionLeavingAHandlerIsShownAsErrorBoxWithTheApplicationTitle) {
    RecordingDialogs recorder;
    SetAppDialogs(&recorder);
    bool after = false;
    EXPECT_FALSE(RunGuarded([&] {
        throw eRangeError("Value out of range");
        after = true;
    }));
    EXPECT_TRUE(RunGuarded([] {}));
    // Taken back before the ASSERT below, which leaves the test when it fails: the recorder is a
    // local and must not stay registered after its end.
    SetAppDialogs(nullptr);
    EXPECT_FALSE(after);
    ASSERT_EQ(recorder.Messages.size(), 1u);
    EXPECT_EQ(recorder.Messages[0].Kind, MessageKind::Error);
    EXPECT_EQ(recorder.Messages[0].Caption, QStringLiteral("Pelmora J1939"));
    EXPECT_EQ(recorder.Messages[0].Text, QStringLiteral("Value out of range."));
}
