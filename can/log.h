#pragma once
// Diagnostics of the CAN layer: QT_LOGGING_RULES="pelmora.bus.debug=true" shows them.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcBus)
