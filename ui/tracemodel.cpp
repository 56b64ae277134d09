#include "ui/tracemodel.h"

#include <QBrush>
#include <QColor>
#include <QFontDatabase>

#include "can/frame.h"
#include "device/trace.h"
#include "ui/controls.h"

namespace {

const char* const kHeaders[] = {"Time", "Dir", "ID", "DLC", "Data", "Decoded"};
const char* const kHeaderTips[] = {
    "Seconds since the trace began (a file: since its first frame)",
    "Tx: sent by this program; Rx: from the others on the bus",
    "Identifier in hex: 3 digits standard, 8 digits extended",
    "Data length code",
    "Data bytes in hex",
    "What the frame says: J1939 by PGN with the catalogue's values, CANopen NMT and SDO; marks of the bus",
};

QString Hex(uint32_t value, int digits) {
    return QStringLiteral("%1").arg(value, digits, 16, QLatin1Char('0')).toUpper();
}

QString DataText(const TraceEntry& entry) {
    if (entry.Flags & TraceEntry::kRemote) return QStringLiteral("remote request");
    QString text;
    text.reserve(3 * entry.Len);
    for (int i = 0; i < entry.Len && i < 8; ++i) {
        if (i > 0) text += u' ';
        text += Hex(entry.Data[i], 2);
    }
    return text;
}

} // namespace

TraceModel::TraceModel(QObject* parent)
    : QAbstractTableModel(parent), fixed_(QFontDatabase::systemFont(QFontDatabase::FixedFont)) {}

void TraceModel::SetViewFont(const QFont& font) {
    fixed_.setPointSizeF(font.pointSizeF());
}

void TraceModel::SetRows(const TraceRows* rows, int64_t originMicros) {
    beginResetModel();
    rows_ = rows;
    origin_ = originMicros;
    count_ = rows ? static_cast<int>(rows->Count()) : 0;
    endResetModel();
}

void TraceModel::SetOrigin(int64_t originMicros) {
    origin_ = originMicros;
    if (count_ > 0) emit dataChanged(index(0, kTime), index(count_ - 1, kTime));
}

void TraceModel::Reload() {
    SetRows(rows_, origin_);
}

void TraceModel::Apply(const TraceRows::Change& change) {
    if (rows_ == nullptr || !change.Any()) return;
    const int dropped = static_cast<int>(change.Dropped);
    const int added = static_cast<int>(change.Added);
    if (dropped >= count_ && count_ > 0) {
        // Everything the view knew went: anew, at once.
        Reload();
        return;
    }
    if (dropped > 0) {
        beginRemoveRows(QModelIndex(), 0, dropped - 1);
        count_ -= dropped;
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows(QModelIndex(), count_, count_ + added - 1);
        count_ += added;
        endInsertRows();
    }
}

int TraceModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count_;
}

int TraceModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QString TraceModel::CanSendText(int row) const {
    TraceEntry entry{};
    if (rows_ == nullptr || row < 0 || !rows_->Entry(static_cast<std::size_t>(row), entry) ||
        !entry.IsFrame())
        return {};
    return ToQ(FrameToCanSend(entry.Frame()));
}

QVariant TraceModel::Display(const TraceEntry& entry, int column) const {
    switch (column) {
    case kTime:
        return QString::number(static_cast<double>(entry.Micros - origin_) / 1e6, 'f', 6);
    case kDirection:
        return entry.IsMark() ? QString() : entry.IsSent() ? QStringLiteral("Tx") : QStringLiteral("Rx");
    case kId:
        if (entry.IsMark()) return QString();
        return Hex(entry.Id, entry.IsExtended() || entry.IsErrorFrame() ? 8 : 3);
    case kDlc:
        return entry.IsMark() ? QString() : QString::number(entry.Len);
    case kData:
        return entry.IsMark() ? QString() : DataText(entry);
    case kDecoded:
        return ToQ(TraceEntryText(entry));
    default:
        return {};
    }
}

QVariant TraceModel::data(const QModelIndex& index, int role) const {
    if (rows_ == nullptr || !index.isValid() || index.row() >= count_) return {};
    TraceEntry entry{};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::BackgroundRole &&
        role != Qt::FontRole)
        return {};
    if (role == Qt::FontRole) {
        if (index.column() != kId && index.column() != kData) return {};
        return fixed_;
    }
    if (!rows_->Entry(static_cast<std::size_t>(index.row()), entry)) return {};
    if (role == Qt::BackgroundRole) {
        // Marks and error frames stand out: errors red, a change of the bus state yellow.
        if (entry.IsErrorFrame() || (entry.IsMark() && entry.Data[0] != TraceEntry::kStateChange))
            return QBrush(QColor(0xff, 0xd6, 0xd6));
        if (entry.IsMark()) return QBrush(QColor(0xff, 0xf3, 0xc4));
        return {};
    }
    if (role == Qt::ToolTipRole && index.column() != kDecoded) return {};
    return Display(entry, index.column());
}

QVariant TraceModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumns) return {};
    if (role == Qt::DisplayRole) return QString::fromLatin1(kHeaders[section]);
    if (role == Qt::ToolTipRole) return QString::fromLatin1(kHeaderTips[section]);
    return {};
}
