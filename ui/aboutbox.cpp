// The about box and the single-instance side of the application utility form.
#include "ui/aboutbox.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <cstdio>
#include <cstdlib>
#include <qdrawutil.h>

#include "app/singleinstance.h"
#include "app/version.h"
#include "ui/appdialogs.h"

namespace {

// Keeps the one shared utility form, which is both the about box and the guard against a second
// running instance. AppUtils() creates it on first use. The constructor lays out labels with
// placeholder texts, then ReadVersionInfo stores the details of a program file in the fields and
// FillAbout turns them into the shown texts. ShowAbout fixes the size and runs the box until it is
// closed, while the paint and show handlers draw its frame and centre it. CheckSingleInstance
// works apart from the box: it claims an identifier and passes on restore requests, which
// RestoreWindow can serve for a window.
tAppUtils* gAppUtils = nullptr;

// Width of the raised dialog frame around the client area.
constexpr int kFrame = 3;
// The window is larger by the frame on both sides: 434 + 2 * 3 = 440 wide and 201 + 2 * 3 = 207
// high.
constexpr int kClientWidth = 434;
constexpr int kClientHeight = 201;
// The dark blue of the product name and the logo.
const QColor kProductBlue(0x16, 0x48, 0x9A);

// A panel with a lowered outer and a raised inner bevel.
class tBevelPanel : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect r = rect();
        qDrawShadePanel(&p, r, palette(), true, 1);
        qDrawShadePanel(&p, r.adjusted(1, 1, -1, -1), palette(), false, 1);
    }
};

// The parent owns the label. Alignment and font are starting values that BuildLayout changes for
// some labels.
QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& geometry, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText); // no "&" accelerators, no markup
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(geometry);
    return label;
}

// The check mark of imgCheckIgnored (never shown by this program).
QPixmap CheckPixmap() {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x20, 0x80, 0x20), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
    return pm;
}

// The title the application has now: the one the program set, else the platform's default.
QString CurrentTitle() {
    // Qt gives the application name as the display name when none was set, so equal names mean
    // that the program set no title. The title is then worked out from the path of the executable.
    const QString display = QGuiApplication::applicationDisplayName();
    if (display != QCoreApplication::applicationName()) return display;
    return StartupTitle(QCoreApplication::applicationFilePath());
}

} // namespace

tAppUtils::tAppUtils(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("AppUtils");
    setWindowTitle("AppUtils");
    setModal(true);
    QFont font = this->font();
    // A size in pixels, because the layout uses fixed pixel positions. It is set before
    // BuildLayout, which copies this font and measures label heights with it.
    font.setPixelSize(11);
    setFont(font);
    BuildLayout();
    // Must follow BuildLayout, as it ends by writing into the labels.
    ReadVersionInfo(QCoreApplication::applicationFilePath());
}

tAppUtils::~tAppUtils() {
    // A form can also be constructed without AppUtils(); only the shared one may clear the
    // pointer.
    if (gAppUtils == this) gAppUtils = nullptr;
}

void tAppUtils::BuildLayout() {
    resize(kClientWidth + 2 * kFrame, kClientHeight + 2 * kFrame);
    client_ = new QWidget(this);
    client_->setGeometry(kFrame, kFrame, kClientWidth, kClientHeight);

    pnAbout = new tBevelPanel(client_);
    pnAbout->setObjectName("pnAbout");
    pnAbout->setGeometry(0, 0, kClientWidth, 160);

    lblProjectName = MakeLabel(pnAbout, "lblProjectName", {12, 20, 264, 40}, "- Produktname -");
    QFont nameFont("Arial");
    nameFont.setStyleHint(QFont::SansSerif);
    nameFont.setPixelSize(16);
    nameFont.setBold(true);
    nameFont.setItalic(true);
    lblProjectName->setFont(nameFont);
    lblProjectName->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    lblProjectName->setWordWrap(true);

    lblCopyright = MakeLabel(pnAbout, "lblCopyright", {12, 68, 264, 21}, "- Copyright -");
    QFont copyrightFont = font();
    copyrightFont.setPixelSize(13);
    lblCopyright->setFont(copyrightFont);
    lblVerInfo = MakeLabel(pnAbout, "lblVerInfo", {12, 88, 264, 13}, "- Version -");
    lblBuildDate = MakeLabel(pnAbout, "lblBuildDate", {12, 104, 264, 13}, "- Erstellungsdatum -");
    lblDevelop = MakeLabel(pnAbout, "lblDevelop", {12, 120, 264, 13}, "- Entwickler -");
    lblAutoUpdate =
        MakeLabel(pnAbout, "lblAutoUpdate", {12, 136, 145, 13}, "- Automatische Aktualisierung -");
    // Labels of 13 pixels are tight for the platform's fonts: let the text use the line height it needs.
    for (QLabel* label : {lblVerInfo, lblBuildDate, lblDevelop, lblAutoUpdate})
        label->resize(label->width(), std::max(label->height(), label->fontMetrics().height()));

    imgVexlor = MakeLabel(pnAbout, "imgVexlor", {297, 20, 117, 40}, QString());
    imgVexlor->setAttribute(Qt::WA_TranslucentBackground);

    imgCheckIgnored = MakeLabel(pnAbout, "imgCheckIgnored", {179, 135, 16, 16}, QString());
    imgCheckIgnored->setPixmap(CheckPixmap());
    imgCheckIgnored->hide();

    btnOK = new QPushButton("OK", client_);
    btnOK->setObjectName("btnOK");
    btnOK->setGeometry(179, 168, 75, 25);
    btnOK->setDefault(true);
    btnOK->setAutoDefault(true);
    btnOK->setCursor(Qt::PointingHandCursor);
    connect(btnOK, &QPushButton::clicked, this, &tAppUtils::btnOKClick);
}

void tAppUtils::ReadVersionInfo(const QString& fileName) {
    FModuleFileName = fileName;
    // The leading :: picks the free function. Without it the name would mean this member, which
    // takes one argument. The running program's own path goes along with the file's, and the
    // result tells whether the file is the main module.
    const tVersionInfo info =
        ::ReadVersionInfo(fileName, QCoreApplication::applicationFilePath(), CurrentTitle());
    FIsMainModule = info.IsMainModule;
    FProjectName = info.ProjectName;
    FBuildDate = info.BuildDate;
    FVersion = info.Version;
    FCopyright = info.Copyright;
    FDeveloper = info.Developer;
    FPreRelease = info.PreRelease;
    FDescription = info.Description;
    FillAbout();
}

void tAppUtils::FillAbout() {
    // Changes one colour in a copy of the palette, so the label keeps its other colours.
    QPalette namePalette = lblProjectName->palette();
    namePalette.setColor(QPalette::WindowText, kProductBlue);
    lblProjectName->setPalette(namePalette);
    // Built anew from the fields, so the texts show what was stored last. IsMainModule is not
    // handed over and keeps its default.
    tVersionInfo info;
    info.ProjectName = FProjectName;
    info.Version = FVersion;
    info.Copyright = FCopyright;
    info.Developer = FDeveloper;
    info.Description = FDescription;
    info.PreRelease = FPreRelease;
    info.BuildDate = FBuildDate;
    const tAboutTexts texts = AboutTexts(info);
    lblProjectName->setText(texts.ProjectName);
    lblVerInfo->setText(texts.Version);
    lblCopyright->setText(texts.Copyright);
    lblAutoUpdate->setText(texts.AutoUpdate);
    lblDevelop->setText(texts.Developer);
    lblBuildDate->setText(texts.BuildDate);

    const QPixmap logo = AboutLogo();
    imgVexlor->setPixmap(logo);
    imgVexlor->resize(logo.size());
    // The image takes the logo's size at its designed place.
    imgVexlor->move(297, 20);
    // A picture of at most 1 by 1 pixel counts as no logo and hides the label.
    imgVexlor->setVisible(logo.width() > 1 || logo.height() > 1);
}

QDateTime tAppUtils::GetBuildDate() const {
    // Asks for the date of the stored file at each call instead of using FBuildDate, so it follows
    // the name last given to ReadVersionInfo.
    return ::GetBuildDate(FModuleFileName);
}

int tAppUtils::ShowAbout() {
    const QRect button = btnOK->geometry();
    // The button ends at 168 + 25 = 193 within the client area. The 14 pixels added are the two
    // frame widths (6) and a margin of 8, which makes 207.
    setFixedSize(kClientWidth + 2 * kFrame, button.top() + button.height() + 14);
    // Needs the height fixed one line above: 207 - 6 = 201.
    client_->resize(kClientWidth, height() - 2 * kFrame);
    return exec();
}

void tAppUtils::btnOKClick() {
    // Pending events are handled by the event loop the box returns to; a handler does not run them itself.
    accept();
}

bool tAppUtils::CheckSingleInstance(const QString& identifier) {
    if (!IsValidIdentifier(identifier)) {
        Dialogs().Message(MessageKind::Error, MessageCaption(MessageKind::Error),
                          InvalidIdentifierMessage(identifier));
        // Does not return to the caller: the program ends after the message, with exit code 0.
        std::exit(0);
    }
    // Created once and kept in the form, so a later call uses the same guard object.
    if (!FInstance) FInstance = std::make_unique<tSingleInstance>();
    // First is also the answer when Check throws: the function then goes on and returns true.
    tSingleInstance::Result result = tSingleInstance::Result::First;
    try {
        result = FInstance->Check(identifier);
    } catch (const Exception& e) {
        // No private runtime folder: run unguarded rather than not at all.
        std::fprintf(stderr, "pelmora-j1939: %s\n", e.what());
    }
    // A second instance leaves here, before the signal is connected and the form takes the
    // identifier as its name.
    if (result == tSingleInstance::Result::Second) return false;
    // The unique connection keeps a repeated call from passing each restore request on twice.
    connect(FInstance.get(), &tSingleInstance::restoreRequested, this, &tAppUtils::restoreRequested,
            Qt::UniqueConnection);
    setObjectName(identifier);
    setWindowTitle(identifier);
    return true;
}

bool tAppUtils::DebuggerAttached() const {
    // FIsMainModule comes from the last ReadVersionInfo, so after reading another module's file
    // this throws instead of answering for the running process.
    if (!FIsMainModule) throw eAppUtils("Aufruf nur für eigene Anwendung erlaubt!");
    return TracerAttached();
}

void tAppUtils::paintEvent(QPaintEvent*) {
    QPainter p(this);
    qDrawWinPanel(&p, rect(), palette(), false);
    // The third ring of the dialog frame in the face colour.
    p.setPen(palette().color(QPalette::Button));
    // A one pixel pen draws the right and bottom lines at left + width and top + height, hence -3
    // against 2. For a width of 440 the lines stand at x = 2 and x = 437, each the third pixel
    // from its edge.
    p.drawRect(rect().adjusted(2, 2, -3, -3));
}

void tAppUtils::showEvent(QShowEvent* event) {
    // The base class goes first, since it may place the dialog itself; the centring below then has
    // the last word.
    QDialog::showEvent(event);
    if (QScreen* screen = this->screen()) {
        // The window has no system frame, so its geometry is its whole outline. The available area
        // leaves out task bars and the like.
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

tAppUtils& AppUtils() {
    if (!gAppUtils) {
        // Builds widgets, so the first call needs an existing application object. The form has no
        // parent; the routine registered below deletes it. If it was deleted earlier, its
        // destructor has cleared the pointer, and deleting null does nothing.
        gAppUtils = new tAppUtils;
        // Destroyed while the application object ends, after everything the program body shut down.
        qAddPostRoutine([] { delete gAppUtils; });
    }
    return *gAppUtils;
}

void RestoreWindow(QWidget* window) {
    if (!window) return;
    // Only a minimized window is set to normal, so a maximized one keeps its size. The show()
    // after it brings back a window that was hidden.
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

QPixmap AboutLogo() {
    QPixmap logo(121, 44);
    logo.fill(Qt::transparent);
    QPainter p(&logo);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // Emblem: a blue rounded square with a white chevron "V".
    const QRectF emblem(2.5, 6.5, 31, 31);
    QLinearGradient fill(emblem.topLeft(), emblem.bottomLeft());
    fill.setColorAt(0, kProductBlue.lighter(135));
    fill.setColorAt(1, kProductBlue);
    // The emblem's edges lie on half pixels, so this pen of width 1 fills whole ones: the left
    // edge at 2.5 covers column 2 and stays sharp.
    p.setPen(QPen(kProductBlue.darker(130), 1));
    p.setBrush(fill);
    p.drawRoundedRect(emblem, 6, 6);
    QPainterPath chevron;
    chevron.moveTo(9, 13);
    chevron.lineTo(18, 31);
    chevron.lineTo(27, 13);
    // Takes away the gradient brush. An open path is closed for filling, so the chevron would
    // otherwise come out as a filled triangle.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(chevron);

    // Wordmark, fitted into the space right of the emblem.
    const QRectF textArea(39, 4, 80, 30);
    QFont font("DejaVu Sans");
    font.setStyleHint(QFont::SansSerif);
    font.setBold(true);
    font.setPixelSize(22);
    // Takes one pixel off the font until the word fits the 80 pixel width. The lower bound of 10
    // ends the loop even if the font found is very wide.
    while (font.pixelSize() > 10 && QFontMetricsF(font).horizontalAdvance("Vexlor") > textArea.width())
        font.setPixelSize(font.pixelSize() - 1);
    p.setFont(font);
    p.setPen(kProductBlue);
    p.drawText(textArea, Qt::AlignLeft | Qt::AlignBottom, "Vexlor");

    // Accent line under the wordmark.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xC8, 0x1E, 0x2E));
    // Spans x from 40 to 118 and y from 35.5 to 38, just below the text area, which ends at 34.
    p.drawRoundedRect(QRectF(40, 35.5, 78, 2.5), 1.2, 1.2);
    return logo;
}
