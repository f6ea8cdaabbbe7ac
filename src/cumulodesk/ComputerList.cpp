/*
 * Builds and reads the computer rows of the console's list. A listvm reply element is turned into
 * key=value property lines, and those lines are turned into a row's column texts. Each row is tied
 * to its shared property list so either side can reach the other. The JSON helpers take strings as
 * they are and numbers only when they are integral. HeaderSortOrder works out a click order
 * without a widget, and SortNewRows applies that order to rows not yet in a list.
 */
#include "cumulodesk/ComputerList.h"

#include "common/ZTListView.h"
#include "platform/StringList.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <numeric>

QString TComputerProperties::value(const QString& key) const { return platform::value(lines, key); }
void TComputerProperties::setValue(const QString& key, const QString& v) { platform::setValue(lines, key, v); }

TComputerItem::TComputerItem(const QStringList& texts, ComputerPropertiesPtr p)
    : QTreeWidgetItem(texts), props(std::move(p))
{
    if (props)
        props->item = this;
}

TComputerItem::~TComputerItem()
{
    // The equality test matters when a second row was built for the same list: destroying the
    // older row must not clear the newer row's link.
    if (props && props->item == this)
        props->item = nullptr;
}

ComputerPropertiesPtr PropertiesOf(const QTreeWidgetItem* item)
{
    // Rows made by the list's plain AddItem are not TComputerItem, so they yield null here.
    const auto* ci = dynamic_cast<const TComputerItem*>(item);
    return ci ? ci->props : nullptr;
}

QString JsonText(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    qint64 n = 0;
    // Non-integral numbers such as 1.5, and booleans, nulls, arrays and objects, give an empty
    // string; 42.0 gives "42".
    if (v.isDouble() && JsonInteger(v, n))
        return QString::number(n);
    return {};
}

bool JsonInteger(const QJsonValue& v, qint64& out)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The range test comes first and short-circuits, so the cast only ever sees values inside
        // ±9e15, where doubles hold every integer exactly; 3.0 passes, while 3.5 and 1e16 fail.
        if (d >= -9.0e15 && d <= 9.0e15 && d == static_cast<double>(static_cast<qint64>(d))) {
            out = static_cast<qint64>(d);
            return true;
        }
        return false;
    }
    if (v.isString()) {
        bool ok = false;
        // Surrounding spaces are trimmed, so " 12 " reads as 12; out is left untouched when
        // parsing fails.
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        if (ok)
            out = n;
        return ok;
    }
    return false;
}

QString BackupTimeText(const QJsonObject& machine)
{
    const QJsonValue snap = machine.value(QStringLiteral("snapshot"));
    if (!snap.isObject())
        return {};
    const QJsonValue ts = snap.toObject().value(QStringLiteral("timeStamp"));
    // A timestamp sent as a string is refused here, even though JsonInteger would parse it.
    if (!ts.isDouble())
        return {};
    qint64 t = 0;
    // A timestamp of 100 or less counts as no backup; for example, t = 0 gives an empty text.
    // 28800 is 8 × 3600 seconds.
    if (!JsonInteger(ts, t) || t <= 100)
        return {};
    // A fixed UTC+8, whatever the computer's own time zone.
    return QDateTime::fromSecsSinceEpoch(t + 28800, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

QStringList MachinePropertyLines(const QJsonObject& m)
{
    QStringList lines;
    lines.reserve(8);
    // Absent members still give a line with an empty value, so every result holds all eight keys
    // in this order.
    for (const char* key : {"name", "id", "vmsip", "status", "cpu", "mem", "os"})
        lines << QString::fromLatin1(key) + QLatin1Char('=') + JsonText(m.value(QLatin1String(key)));
    lines << BARKUP_INFO_PARAMNAME + QLatin1Char('=') + BackupTimeText(m);
    return lines;
}

QString PowerText(const QString& status)
{
    bool ok = false;
    const qint64 n = status.trimmed().toLongLong(&ok);
    // "1" or " 2 " give the first text; "0", an empty status or a non-numeric one give the second.
    return ok && n != 0 ? QStringLiteral("开") : QStringLiteral("关");
}

QStringList ComputerSubItems(const TComputerProperties& p, bool admin)
{
    QStringList s;
    s.reserve(9);
    // The order follows cols, offset by one, because NewComputerRow puts the name first: power
    // lands in column 1, the three fixed texts in 2–4 and backupInfo in 8.
    s << PowerText(p.value(QStringLiteral("status")))
      << QStringLiteral("Windows 虚拟桌面") << QStringLiteral("同步虚拟桌面") << QStringLiteral("系统桌面")
      << p.value(QStringLiteral("cpu")) << p.value(QStringLiteral("mem")) << p.value(QStringLiteral("os"))
      << p.value(BARKUP_INFO_PARAMNAME);
    if (admin)
        s << QStringLiteral("管理");
    return s;
}

TComputerItem* NewComputerRow(const TZTListView& lv, const ComputerPropertiesPtr& p, bool admin)
{
    QStringList texts;
    // p is dereferenced here, so it must not be null.
    texts << p->value(QStringLiteral("name")) << ComputerSubItems(*p, admin);
    auto* item = new TComputerItem(texts, p);
    // The row gets the list's flags and an unchecked box, but it is not inserted.
    lv.PrepareItem(item);
    return item;
}

QList<int> HeaderSortOrder(const QStringList& captions, const QStringList& texts, bool ascending)
{
    QList<int> order(captions.size());
    std::iota(order.begin(), order.end(), 0);
    // The first pass orders by caption, so that rows left tied by the stable second pass stay in
    // caption order. Captions "b","a" with equal texts give the order 1,0.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return captions[a] < captions[b]; });
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const int r = QString::compare(texts[a], texts[b], Qt::CaseInsensitive);
        // Descending flips the comparison rather than reversing the result, so ties keep caption
        // order in both directions.
        return ascending ? r < 0 : r > 0;
    });
    return order;
}

void SortNewRows(QList<QTreeWidgetItem*>& rows, int column, bool ascending)
{
    QStringList captions, texts;
    captions.reserve(rows.size());
    texts.reserve(rows.size());
    for (const QTreeWidgetItem* it : std::as_const(rows)) {
        captions << it->text(cols::Name);
        texts << it->text(column);
    }
    const QList<int> order = HeaderSortOrder(captions, texts, ascending);
    QList<QTreeWidgetItem*> sorted;
    sorted.reserve(order.size());
    for (int k : order)
        sorted << rows[k];
    rows = std::move(sorted);
}
