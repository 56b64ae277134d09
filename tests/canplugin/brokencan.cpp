// A CAN plugin of the tests that loads but cannot work here: its vendor library is missing (see testcan.h).
#include <QCanBusFactory>
#include <QObject>

#include "testcan.h"

namespace {

class BrokenCanPlugin : public QObject, public QCanBusFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QCanBusFactory" FILE "brokencan.json")
    Q_INTERFACES(QCanBusFactory)

public:
    QList<QCanBusDeviceInfo> availableDevices(QString* errorMessage) const override {
        if (errorMessage) *errorMessage = QString::fromLatin1(kBrokenCanPluginReason);
        return {};
    }
    QCanBusDevice* createDevice(const QString&, QString* errorMessage) const override {
        if (errorMessage) *errorMessage = QString::fromLatin1(kBrokenCanPluginReason);
        return nullptr;
    }
};

} // namespace

#include "brokencan.moc"
