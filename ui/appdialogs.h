#pragma once
// The application's message boxes and file dialogs, and the error display that every window handler runs
// in. All boxes and dialogs go through one replaceable AppDialogs object, so that tests can answer them
// without a modal loop.
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <vector>

class QWidget;

// The caption of the default error display and of plain message boxes.
inline constexpr const char* kAppTitle = "Pelmora J1939";
QString AppTitle();

enum class MessageKind {
    Plain,       // no icon, caption = application title
    Information, // caption "Information"
    Warning,     // caption "Warning"
    Error,       // caption "Error"
};

class AppDialogs {
public:
    virtual ~AppDialogs() = default;
    // A modal box with one OK button, centred on the screen.
    virtual void Message(MessageKind kind, const QString& caption, const QString& text);
    // A modal question with the buttons Yes and No (No the default); true for Yes.
    virtual bool Question(const QString& caption, const QString& text);
    // The save dialog with the file name preset (in the dialog's current folder); empty when cancelled. With
    // filters, the one chosen goes to *selectedFilter (which names the one selected at first).
    virtual QString SaveFileName(QWidget* parent, const QString& presetName, const QStringList& filters = {},
                                 QString* selectedFilter = nullptr);
    // The open dialog with the given filters and the selected one; empty when cancelled.
    virtual QString OpenFileName(QWidget* parent, const QStringList& filters, const QString& selectedFilter);
    // The same open dialog without a loop of its own, for a window that may close meanwhile: it shows over
    // parent (modal to it alone) and returns at once; chosen(file) follows once a file is chosen, never
    // when cancelled. The dialog is parent's child and goes with it, and nothing follows then.
    virtual void ChooseFileToOpen(QWidget* parent, const QStringList& filters, const QString& selectedFilter,
                                  std::function<void(const QString&)> chosen);
};

// The dialogs in use: the real ones unless a test installed others (null restores the real ones).
AppDialogs& Dialogs();
void SetAppDialogs(AppDialogs* dialogs);
// The window that message boxes belong to: the active window, else the one set here (the main window).
void SetDialogParent(QWidget* window);
QWidget* DialogParent();

// The folder the file dialogs open in: the one last chosen in any of them (the working folder at first).
QString LastDialogFolder();
void SetLastDialogFolder(const QString& folder);

// The usual captions of the message kinds.
QString MessageCaption(MessageKind kind);
// Shows a box of the kind with its usual caption; an error box names the cause in force.
void ShowMessage(MessageKind kind, const QString& text);

// The cause that every error box names after its text while one of these lives, in parentheses as the command
// line names it: "Illegal HW-handle (the driver library /x/libdrv.so did not return from CAN_Write within
// 1 s)". DeviceJobs sets the driver's call that did not return while it shows a job's result. GUI thread
// only.
class ErrorCauseScope {
public:
    explicit ErrorCauseScope(const QString& cause);
    ~ErrorCauseScope();
    ErrorCauseScope(const ErrorCauseScope&) = delete;
    ErrorCauseScope& operator=(const ErrorCauseScope&) = delete;

private:
    QString outer_;
};
// The cause in force; empty when there is none.
QString ErrorCause();
// The text with the cause in force after it.
QString WithErrorCause(const QString& text);

// The text of the default error display: the message with "." appended when its last character's code
// lies above that of ".".
QString ErrorDisplayText(const QString& message);
// The default error display: error box, application title as caption, OK; it names the cause in force.
void ShowErrorMessage(const QString& message);
void ShowException(const std::exception& error);

// Runs a handler; an exception that leaves it goes to the default error display. Returns false then.
bool RunGuarded(const std::function<void()>& handler);
// The slot that runs a handler of owner inside the error display:
//   connect(button, &QPushButton::clicked, this, Guarded(this, &Page::ButtonClick));
template <class Owner> auto Guarded(Owner* owner, void (Owner::*handler)()) {
    return [owner, handler] { RunGuarded([owner, handler] { (owner->*handler)(); }); };
}

// Records every box and answers the file dialogs from queues; for tests.
class RecordingDialogs : public AppDialogs {
public:
    struct Shown {
        MessageKind Kind;
        QString Caption;
        QString Text;
    };
    std::vector<Shown> Messages;
    std::vector<Shown> Questions; // Kind is Plain
    std::vector<bool> Answers;    // taken in order; when none is left, DefaultAnswer
    bool DefaultAnswer = true;
    std::vector<QString> SavePresets;                   // the preset of every save dialog
    std::vector<std::pair<QStringList, QString>> Opens; // filters and selected filter of every open dialog
    QStringList SaveAnswers;                            // taken in order; empty list = cancel
    QStringList OpenAnswers;

    void Message(MessageKind kind, const QString& caption, const QString& text) override;
    bool Question(const QString& caption, const QString& text) override;
    QString SaveFileName(QWidget* parent, const QString& presetName, const QStringList& filters = {},
                         QString* selectedFilter = nullptr) override;
    QString OpenFileName(QWidget* parent, const QStringList& filters, const QString& selectedFilter) override;
    // Answered at once from OpenAnswers, as OpenFileName is.
    void ChooseFileToOpen(QWidget* parent, const QStringList& filters, const QString& selectedFilter,
                          std::function<void(const QString&)> chosen) override;
    QStringList Texts() const;
    void Clear();
};
