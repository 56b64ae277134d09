#pragma once
// The connection dialog ("Bus" > "Connect ..."): what this program can open, listed as the Qt CAN plugins
// report it (a plugin that cannot work here greyed, with its reason), the built-in simulated transmitter,
// the virtual bus (host and port) and a driver library (file chooser), with the bit rate. Connect and
// Disconnect ask the window, which opens the bus as a job; the dialog shows how it went.
#include <QDialog>
#include <QFutureWatcher>
#include <vector>

#include "can/adapters.h"
#include "can/open.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

class ConnectionDialog : public QDialog {
    Q_OBJECT

public:
    // current: the bus the window has chosen, preselected with its bit rate.
    ConnectionDialog(const BusChoice& current, QWidget* parent = nullptr);
    ~ConnectionDialog() override;

    // Lists the adapters anew, off the GUI thread; adaptersListed follows.
    void Refresh();
    bool Listed() const { return listed_; }
    // Selects the entry of this bus setting, if there is one.
    bool Select(const std::string& bus);
    // The bus and bit rate as chosen; an empty Bus when the choice is incomplete.
    BusChoice Choice() const;

    // How the window's open went: the dialog closes after a connect, or says why not.
    void ShowConnected();
    void ShowFailed(const QString& message);
    // While the window opens a bus, the dialog's buttons wait.
    void SetWaiting(bool waiting);

signals:
    void connectRequested(const BusChoice& choice);
    void disconnectRequested();
    void adaptersListed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Build();
    void Fill(const std::vector<AdapterPlugin>& plugins);
    // Breaks the reasons why plugins cannot be used into lines that fit the description column.
    void WrapReasons();
    void SelectionChanged();
    void BrowseLibrary();
    QTreeWidgetItem* AddBus(QTreeWidgetItem* parent, const QString& name, const QString& description,
                            const QString& bus);

    BusChoice current_;
    QFutureWatcher<std::vector<AdapterPlugin>> lister_;
    bool listed_ = false;
    bool waiting_ = false;
    QTreeWidget* treeBuses = nullptr;
    QTreeWidgetItem* simItem_ = nullptr;
    QTreeWidgetItem* virtualItem_ = nullptr;
    QTreeWidgetItem* libraryItem_ = nullptr;
    QLineEdit* edVirtualHost = nullptr;
    QSpinBox* SpinEditVirtualPort = nullptr;
    QComboBox* cbVirtualChannel = nullptr;
    QLineEdit* edLibrary = nullptr;
    QPushButton* btnBrowseLibrary = nullptr;
    QComboBox* cbBitRate = nullptr;
    QLabel* lblConnectState = nullptr;
    QPushButton* btnRefresh = nullptr;
    QPushButton* btnConnect = nullptr;
    QPushButton* btnDisconnect = nullptr;
    QPushButton* btnClose = nullptr;
};
