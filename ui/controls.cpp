#include "ui/controls.h"

#include <QHeaderView>
#include <QTableWidget>

QTableWidget* ResultTable(const char* name, std::initializer_list<const char*> columns) {
    auto* table = Named(new QTableWidget(0, static_cast<int>(columns.size())), name);
    QStringList headers;
    for (const char* column : columns) headers << QString::fromLatin1(column);
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}
