#include "production/record.h"

#include <QJsonDocument>

namespace production {

QString RecordTimeText(const QDateTime& time) {
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QString RecordDocumentText(const QJsonObject& document) {
    return document.isEmpty() ? QString()
                              : QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact));
}

} // namespace production
