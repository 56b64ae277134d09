// The about box: texts from the program's own version block, layout, modal display, and the activation
// of the first instance.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/singleinstance.h"
#include "app/version.h"
#include "ui/aboutbox.h"

namespace {

// The check is non-fatal because GoogleTest's ASSERT macros cannot be used in a function that
// returns a value; the streamed name tells which lookup failed.
QLabel* Label(QWidget& box, const char* name) {
    auto* label = box.findChild<QLabel*>(name);
    EXPECT_NE(label, nullptr) << name;
    return label;
}

// Shows the box modally and presses OK as soon as it is up; gives up after five seconds.
int ShowAndPressOK(tAppUtils& box) {
    // Both timers must be set before ShowAbout(), which does not return until the box is closed;
    // they fire from the event loop that runs while it is up.
    QTimer::singleShot(0, &box, [&box] {
        if (auto* ok = box.findChild<QPushButton*>("btnOK")) QTest::mouseClick(ok, Qt::LeftButton);
    });
    // -1 is neither Accepted (1) nor Rejected (0), so a timeout fails the caller's comparison
    // instead of hanging the test.
    QTimer::singleShot(5000, &box, [&box] { box.done(-1); });
    return box.ShowAbout();
}

} // namespace

TEST(AboutBox, ShowsTheProgramsVersionInformation) {
    tAppUtils& box = AppUtils();
    EXPECT_EQ(box.ModuleFileName(), QCoreApplication::applicationFilePath());
    EXPECT_TRUE(box.IsMainModule());
    EXPECT_TRUE(box.windowFlags() & Qt::FramelessWindowHint);

    EXPECT_EQ(Label(box, "lblProjectName")->text(), "Pelmora J1939");
    EXPECT_EQ(Label(box, "lblProjectName")->palette().color(QPalette::WindowText), QColor(0x16, 0x48, 0x9A));
    EXPECT_EQ(Label(box, "lblCopyright")->text(), QString::fromUtf8("© Vexlor"));
    EXPECT_EQ(Label(box, "lblVerInfo")->text(), "Version: 1.1.2.19");
    // The expected date is worked out from the running executable, so a rebuild does not break the
    // test; the next check pins the fixed prefix.
    EXPECT_EQ(Label(box, "lblBuildDate")->text(),
              BuildDateText(GetBuildDate(QCoreApplication::applicationFilePath())));
    EXPECT_TRUE(Label(box, "lblBuildDate")->text().startsWith("Erstellt am: "));
    EXPECT_EQ(Label(box, "lblDevelop")->text(), "");
    EXPECT_EQ(Label(box, "lblAutoUpdate")->text(), "");
    // With Qt's default AutoText, a text that looks like markup would be rendered as rich text
    // instead of shown literally.
    for (QLabel* label : box.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);

    QLabel* logo = Label(box, "imgVexlor");
    EXPECT_EQ(logo->pixmap().size(), QSize(121, 44));
    EXPECT_EQ(logo->size(), QSize(121, 44));
    // isVisible() would be false for every child while the box itself is not shown; isHidden()
    // tells the two images apart.
    EXPECT_FALSE(logo->isHidden());
    EXPECT_TRUE(Label(box, "imgCheckIgnored")->isHidden());

    // Twice modal, with the same texts and the designed height: 168 + 25 + 14.
    const QString before = Label(box, "lblVerInfo")->text() + Label(box, "lblBuildDate")->text();
    // The second round catches a height or text that grows each time the same box is opened.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ShowAndPressOK(box), QDialog::Accepted);
        EXPECT_EQ(box.height(), 207);
        EXPECT_FALSE(box.isVisible());
    }
    EXPECT_EQ(Label(box, "lblVerInfo")->text() + Label(box, "lblBuildDate")->text(), before);
    auto* panel = box.findChild<QWidget*>("pnAbout");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->width(), 434);
    // Every control lies inside the box.
    for (QWidget* child : box.findChildren<QWidget*>()) {
        // findChildren() also returns nested widgets, whose positions are relative to their own
        // parents, so each origin is mapped into box coordinates first.
        const QRect inBox(child->mapTo(&box, QPoint(0, 0)), child->size());
        EXPECT_TRUE(box.rect().contains(inBox)) << child->objectName().toStdString();
    }
}

TEST(AboutBox, FileWithoutVersionInformation) {
    QTemporaryDir dir;
    const QString path = dir.filePath("plain.bin");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(2048, 'x'));
    // Closing flushes the 2048 bytes to disk before the path is read again.
    file.close();

    // A separate box keeps this file's texts out of the one AppUtils() returns, which is used
    // again below.
    tAppUtils box;
    box.ReadVersionInfo(path);
    EXPECT_FALSE(box.IsMainModule());
    EXPECT_EQ(Label(box, "lblProjectName")->text(), ""); // not the program: no title
    EXPECT_EQ(Label(box, "lblVerInfo")->text(), "(Keine Versionsinfo)");
    EXPECT_EQ(Label(box, "lblCopyright")->text(), "");
    EXPECT_EQ(Label(box, "lblDevelop")->text(), "");
    try {
        box.DebuggerAttached();
        ADD_FAILURE() << "no error for a foreign module";
    } catch (const eAppUtils& e) {
        EXPECT_STREQ(e.what(), "Aufruf nur für eigene Anwendung erlaubt!");
    }
    // Comparing with TracerAttached() instead of a fixed value lets the test pass under a debugger
    // too.
    EXPECT_EQ(AppUtils().DebuggerAttached(), TracerAttached());
}

TEST(AboutBox, SecondStartBringsTheWindowBack) {
    tAppUtils first;
    ASSERT_TRUE(first.CheckSingleInstance(kInstanceIdentifier));
    EXPECT_EQ(first.windowTitle(), kInstanceIdentifier);

    QWidget window;
    // Connected before the second start, so the request it triggers finds a receiver.
    QObject::connect(&first, &tAppUtils::restoreRequested, &window, [&window] { RestoreWindow(&window); });
    window.showMinimized();
    ASSERT_TRUE(window.isMinimized());

    tAppUtils second;
    EXPECT_FALSE(second.CheckSingleInstance(kInstanceIdentifier));
    // qWait() keeps the event loop running so the first instance can handle the request in this
    // same thread; the loop ends as soon as the window is restored, or after 200 waits of 10 ms.
    for (int waited = 0; window.isMinimized() && waited < 2000; waited += 10) QTest::qWait(10);
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());
}

TEST(AboutBox, Logo) {
    const QImage logo = AboutLogo().toImage();
    ASSERT_EQ(logo.size(), QSize(121, 44));
    int drawn = 0;
    for (int y = 0; y < logo.height(); ++y)
        for (int x = 0; x < logo.width(); ++x) drawn += qAlpha(logo.pixel(x, y)) > 0;
    // A blank image of the right size would pass the size check; here more than 5324 / 8 = 665
    // pixels must be at least partly opaque.
    EXPECT_GT(drawn, 121 * 44 / 8);
}
