// A deliberate leak in a slot, for the test that shows LeakSanitizer reports it with the project's
// suppressions in force. The slot runs three ways at once: through a direct connection, through a queued
// one (the event loop) and in a worker thread. The argument says which of them leaks: "direct", "queued",
// "thread", or "none" (the same run without a leak, which must report nothing).
#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <cstdio>

namespace {

constexpr int kLeakedBytes = 4711; // the size the checker looks for

char* volatile g_lastBlock = nullptr;

// Allocates a block and forgets it.
__attribute__((noinline)) void LeakInSlot() {
    g_lastBlock = new char[kLeakedBytes];
    g_lastBlock[0] = 1;
    g_lastBlock = nullptr;
}

} // namespace

class Source : public QObject {
    Q_OBJECT

signals:
    void fire();
};

class Sink : public QObject {
    Q_OBJECT

public:
    explicit Sink(bool leaks) : leaks_(leaks) {}

public slots:
    void Take() {
        if (leaks_) LeakInSlot();
        emit taken();
    }

signals:
    void taken();

private:
    bool leaks_;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray("none");
    if (mode != "none" && mode != "direct" && mode != "queued" && mode != "thread") {
        std::fprintf(stderr, "usage: %s none|direct|queued|thread\n", argv[0]);
        return 2;
    }

    Source source;
    Sink direct(mode == "direct");
    Sink queued(mode == "queued");
    Sink threaded(mode == "thread");
    QThread worker;
    threaded.moveToThread(&worker);
    QObject::connect(&source, &Source::fire, &direct, &Sink::Take, Qt::DirectConnection);
    QObject::connect(&source, &Source::fire, &queued, &Sink::Take, Qt::QueuedConnection);
    QObject::connect(&source, &Source::fire, &threaded, &Sink::Take); // runs in the worker thread

    int taken = 0;
    for (Sink* sink : {&direct, &queued, &threaded}) {
        QObject::connect(sink, &Sink::taken, &app, [&] {
            if (++taken == 3) app.quit();
        });
    }
    worker.start();
    QTimer::singleShot(0, &source, &Source::fire);
    const int code = app.exec();
    worker.quit();
    worker.wait();
    std::printf("slots run: %d\n", taken);
    return taken == 3 ? code : 1;
}

#include "leak_in_slot.moc"
