#pragma once
// The trace's table: one row per row of a TraceRows (time, direction, identifier, DLC, data, and what the
// frame says), read from the ring and decoded only when the view asks for a row it shows. The model tells
// the view how its rows changed in Apply, after the rows followed their ring.
#include <QAbstractTableModel>
#include <QFont>
#include <cstdint>

#include "device/tracerows.h"

class TraceModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { kTime, kDirection, kId, kDlc, kData, kDecoded, kColumns };

    explicit TraceModel(QObject* parent = nullptr);

    // Shows rows (null: none); times count from originMicros.
    void SetRows(const TraceRows* rows, int64_t originMicros);
    const TraceRows* Rows() const { return rows_; }
    // Times count from here on (after a Clear).
    void SetOrigin(int64_t originMicros);
    // The rows changed as change says (in an Update of the rows shown).
    void Apply(const TraceRows::Change& change);
    // All rows anew (a new filter).
    void Reload();

    // The font of identifiers and data: fixed pitch, as large as the view's font.
    const QFont& FixedFont() const { return fixed_; }
    void SetViewFont(const QFont& font);

    // The frame of a row in cansend's syntax; empty for a mark.
    QString CanSendText(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QVariant Display(const TraceEntry& entry, int column) const;

    const TraceRows* rows_ = nullptr;
    int64_t origin_ = 0;
    int count_ = 0; // the rows the view knows of
    QFont fixed_;   // identifiers and data
};
