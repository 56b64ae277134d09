#pragma once
// A port nobody listens on now, so that parallel runs never share a virtual bus; 0 when none was found.
#include <QHostAddress>
#include <QTcpServer>

inline quint16 FreePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}
