#pragma once
// The application utility form: about box of the running program and keeper of the single-instance
// check. One instance exists per run, created at start-up before the main window.
#include <QDateTime>
#include <QDialog>
#include <QPixmap>
#include <QString>
#include <memory>

class QFrame;
class QLabel;
class QPushButton;
class tSingleInstance;

class tAppUtils : public QDialog {
    Q_OBJECT
public:
    explicit tAppUtils(QWidget* parent = nullptr);
    ~tAppUtils() override;

    // Adjusts the height (btnOK's top + height + 14) and shows the box modally; returns the dialog result.
    int ShowAbout();

    // Reads the version block and the build date of fileName into the fields, then fills the box.
    void ReadVersionInfo(const QString& fileName);
    // Writes the fields into the controls.
    void FillAbout();
    // Last-modification time of the module file, local time; a null date (30.12.1899 00:00) when the
    // file does not exist.
    QDateTime GetBuildDate() const;

    // True for the first instance of identifier in this user session; false after the running
    // instance was asked to come forward. An identifier that breaks the naming rules shows an error
    // and ends the program with exit code 0.
    bool CheckSingleInstance(const QString& identifier);
    // Whether a debugger (tracer) is attached. Raises eAppUtils when this form does not belong to the
    // running executable.
    bool DebuggerAttached() const;

    // The fields as read at construction.
    const QString& ModuleFileName() const { return FModuleFileName; }
    const QString& ProjectName() const { return FProjectName; }
    const QString& Version() const { return FVersion; }
    const QString& Copyright() const { return FCopyright; }
    const QString& Developer() const { return FDeveloper; }
    const QString& Description() const { return FDescription; }
    bool PreRelease() const { return FPreRelease; }
    bool IsMainModule() const { return FIsMainModule; }
    const QDateTime& BuildDate() const { return FBuildDate; }

signals:
    // A second start asked this (first) instance to come to the front.
    void restoreRequested();

private slots:
    void btnOKClick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void BuildLayout();

    QWidget* client_ = nullptr;
    QFrame* pnAbout = nullptr;
    QLabel* lblProjectName = nullptr;
    QLabel* lblCopyright = nullptr;
    QLabel* lblVerInfo = nullptr;
    QLabel* lblBuildDate = nullptr;
    QLabel* lblDevelop = nullptr;
    QLabel* lblAutoUpdate = nullptr;
    QLabel* imgVexlor = nullptr;
    QLabel* imgCheckIgnored = nullptr;
    QPushButton* btnOK = nullptr;

    QString FModuleFileName;
    QString FProjectName;
    QString FVersion;
    QString FCopyright;
    QString FDeveloper;
    QString FDescription;
    bool FPreRelease = false;
    bool FIsMainModule = false;
    QDateTime FBuildDate;

    std::unique_ptr<tSingleInstance> FInstance;
};

// The one utility form of the process, created by the first call (the program body makes that call at
// start-up) and destroyed when the QApplication ends. Other tAppUtils objects (tests) are independent.
tAppUtils& AppUtils();

// Brings the main window forward when a second start asked for it: restored from the minimised state,
// shown, raised and activated.
void RestoreWindow(QWidget* window);

// The maker's logo "AboutLogo", 121 x 44 pixels, drawn in code.
QPixmap AboutLogo();
