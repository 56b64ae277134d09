#include "ui/appdialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <utility>

QString AppTitle() {
    return QString::fromUtf8(kAppTitle);
}

namespace {

AppDialogs* installed = nullptr;
QPointer<QWidget> dialogParent;
QString errorCause; // what error boxes name after their text

QMessageBox::Icon IconOf(MessageKind kind) {
    switch (kind) {
    case MessageKind::Information:
        return QMessageBox::Information;
    case MessageKind::Warning:
        return QMessageBox::Warning;
    case MessageKind::Error:
        return QMessageBox::Critical;
    case MessageKind::Plain:
        break;
    }
    return QMessageBox::NoIcon;
}

// The folder the file dialogs open in: the one last chosen in either of them.
QString& DialogFolder() {
    static QString folder = QDir::currentPath();
    return folder;
}

void RememberFolder(const QString& file) {
    if (!file.isEmpty()) DialogFolder() = QFileInfo(file).absolutePath();
}

} // namespace

QString LastDialogFolder() {
    return DialogFolder();
}

void SetLastDialogFolder(const QString& folder) {
    if (!folder.isEmpty()) DialogFolder() = folder;
}

void AppDialogs::Message(MessageKind kind, const QString& caption, const QString& text) {
    QMessageBox box(IconOf(kind), caption, text, QMessageBox::Ok, DialogParent());
    box.exec();
}

bool AppDialogs::Question(const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, DialogParent());
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

QString AppDialogs::SaveFileName(QWidget* parent, const QString& presetName, const QStringList& filters,
                                 QString* selectedFilter) {
    const QString file =
        QFileDialog::getSaveFileName(parent, QString(), QDir(DialogFolder()).filePath(presetName),
                                     filters.join(QStringLiteral(";;")), selectedFilter);
    RememberFolder(file);
    return file;
}

QString AppDialogs::OpenFileName(QWidget* parent, const QStringList& filters, const QString& selectedFilter) {
    QString selected = selectedFilter;
    const QString file = QFileDialog::getOpenFileName(parent, QString(), DialogFolder(),
                                                      filters.join(QStringLiteral(";;")), &selected);
    RememberFolder(file);
    return file;
}

void AppDialogs::ChooseFileToOpen(QWidget* parent, const QStringList& filters, const QString& selectedFilter,
                                  std::function<void(const QString&)> chosen) {
    auto* dialog = new QFileDialog(parent, QString(), DialogFolder(), filters.join(QStringLiteral(";;")));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->selectNameFilter(selectedFilter);
    QObject::connect(dialog, &QFileDialog::fileSelected, parent,
                     [chosen = std::move(chosen)](const QString& file) {
                         RememberFolder(file);
                         if (!file.isEmpty()) chosen(file);
                     });
    dialog->open();
}

AppDialogs& Dialogs() {
    static AppDialogs real;
    return installed ? *installed : real;
}

void SetAppDialogs(AppDialogs* dialogs) {
    installed = dialogs;
}

void SetDialogParent(QWidget* window) {
    dialogParent = window;
}

QWidget* DialogParent() {
    if (QWidget* active = QApplication::activeWindow()) return active;
    return dialogParent.data();
}

QString MessageCaption(MessageKind kind) {
    switch (kind) {
    case MessageKind::Information:
        return QStringLiteral("Information");
    case MessageKind::Warning:
        return QStringLiteral("Warning");
    case MessageKind::Error:
        return QStringLiteral("Error");
    case MessageKind::Plain:
        break;
    }
    return AppTitle();
}

ErrorCauseScope::ErrorCauseScope(const QString& cause) : outer_(std::exchange(errorCause, cause)) {}

ErrorCauseScope::~ErrorCauseScope() {
    errorCause = outer_;
}

QString ErrorCause() {
    return errorCause;
}

QString WithErrorCause(const QString& text) {
    return errorCause.isEmpty() ? text : text + QStringLiteral(" (") + errorCause + u')';
}

void ShowMessage(MessageKind kind, const QString& text) {
    Dialogs().Message(kind, MessageCaption(kind), kind == MessageKind::Error ? WithErrorCause(text) : text);
}

QString ErrorDisplayText(const QString& message) {
    if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
    return message;
}

void ShowErrorMessage(const QString& message) {
    Dialogs().Message(MessageKind::Error, AppTitle(), ErrorDisplayText(WithErrorCause(message)));
}

void ShowException(const std::exception& error) {
    ShowErrorMessage(QString::fromUtf8(error.what()));
}

bool RunGuarded(const std::function<void()>& handler) {
    try {
        handler();
        return true;
    } catch (const std::exception& error) {
        ShowException(error);
    } catch (...) {
        ShowErrorMessage(QStringLiteral("Unknown error"));
    }
    return false;
}

void RecordingDialogs::Message(MessageKind kind, const QString& caption, const QString& text) {
    Messages.push_back({kind, caption, text});
}

bool RecordingDialogs::Question(const QString& caption, const QString& text) {
    Questions.push_back({MessageKind::Plain, caption, text});
    if (Answers.empty()) return DefaultAnswer;
    const bool answer = Answers.front();
    Answers.erase(Answers.begin());
    return answer;
}

QString RecordingDialogs::SaveFileName(QWidget*, const QString& presetName, const QStringList&, QString*) {
    SavePresets.push_back(presetName);
    return SaveAnswers.isEmpty() ? QString() : SaveAnswers.takeFirst();
}

QString RecordingDialogs::OpenFileName(QWidget*, const QStringList& filters, const QString& selectedFilter) {
    Opens.emplace_back(filters, selectedFilter);
    return OpenAnswers.isEmpty() ? QString() : OpenAnswers.takeFirst();
}

void RecordingDialogs::ChooseFileToOpen(QWidget* parent, const QStringList& filters,
                                        const QString& selectedFilter,
                                        std::function<void(const QString&)> chosen) {
    const QString file = OpenFileName(parent, filters, selectedFilter);
    if (!file.isEmpty()) chosen(file);
}

QStringList RecordingDialogs::Texts() const {
    QStringList texts;
    for (const Shown& m : Messages) texts << m.Text;
    return texts;
}

void RecordingDialogs::Clear() {
    Messages.clear();
    Questions.clear();
    SavePresets.clear();
    Opens.clear();
}
