#include "ui/controls.h"

#include <QHeaderView>
#include <QTableWidget>

QString WithoutMnemonic(const QString& caption) {
    QString plain;
    plain.reserve(caption.size());
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == u'&' && i + 1 < caption.size()) ++i; // "&x" is x, "&&" is "&"
        plain += caption[i];
    }
    return plain;
}

QTableWidget* ResultTable(const char* name, std::initializer_list<const char*> columns) {
    auto* table = Named(new QTableWidget(0, static_cast<int>(columns.size())), name);
    QStringList headers;
    for (const char* column : columns) headers << QString::fromLatin1(column);
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setTabKeyNavigation(false); // one stop of the tab order; the arrow keys go through the rows
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}
