#pragma once
// The window's bus. It opens the bus the user chooses (from the connection dialog) on the worker thread, as
// a job like any device work: refused while one runs. When the open bus goes away it lets go of it at once
// (device jobs are refused meanwhile, with a message that says why) and opens the same bus again every 2 s
// until it is back, or at once on Reconnect.
#include <QObject>
#include <QString>
#include <QTimer>
#include <string>

#include "can/open.h"

class DeviceJobs;

class BusKeeper : public QObject {
    Q_OBJECT

public:
    enum class State {
        Closed,       // no bus: none was chosen, it could not be opened, or it was disconnected
        Open,         // the jobs run on it
        Lost,         // it went away; the next try to open it again is due
        Reconnecting, // a try to open it again runs
    };
    // How long a lost bus waits before the next try.
    static constexpr int kRetryMs = 2000;

    BusKeeper(BusConnection& connection, DeviceJobs& jobs, QObject* parent = nullptr);

    // Opens the connection's choice here and now, as the window's start-up does; raises as BusFactory::Open.
    void OpenNow();
    // Opens another bus on the worker thread (the open one is closed first); connected(choice) or failed
    // (message) follows. Raises while a job runs.
    void Connect(const BusChoice& choice);
    // Closes the bus on the worker thread; no reconnect follows. Raises while a job runs.
    void Disconnect();
    // Tries to open the lost (or closed) bus again now. Raises while a job runs.
    void Reconnect();

    State GetState() const { return state_; }
    const BusConnection& Connection() const { return connection_; }
    // The interval between tries (tests shorten it).
    void SetRetryIntervalMs(int ms) { retry_.setInterval(ms); }

    // The text of the bus state for the status bar while it is not open: "not open", "lost", "reconnecting".
    static QString StateText(State state);

signals:
    void stateChanged(BusKeeper::State state);
    // A bus the user chose, or the lost one, is open.
    void connected(const BusChoice& choice);
    // The bus the user chose could not be opened: why.
    void failed(const QString& message);

private:
    void SetState(State state);
    // Lets go of a bus that went away once no job runs any more, and starts the tries.
    void Settle();
    void Try(bool chosen);

    BusConnection& connection_;
    DeviceJobs& jobs_;
    QTimer retry_;
    State state_ = State::Closed;
};
