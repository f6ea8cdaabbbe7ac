#pragma once
// The computer rows of the console's list: each row carries a property list
// of "key=value" lines ("name", "id", "vmsip", "status", "cpu", "mem", "os",
// "backupInfo") through which the list, the refresh pass and the dialogs
// pass a machine around.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QTreeWidgetItem>
#include <memory>

class TZTListView;

namespace cols {
enum : int {
    Name = 0, Power = 1, WinDesktop = 2, SyncDesktop = 3, SysDesktop = 4,
    Cpu = 5, Mem = 6, Os = 7, Backup = 8, Manage = 9
};
}

inline const QString BARKUP_INFO_PARAMNAME = QStringLiteral("backupInfo");

class TComputerProperties {
public:
    QStringList lines;
    // The row that carries this list; null once the row is gone. User-interface thread only.
    QTreeWidgetItem* item = nullptr;

    QString value(const QString& key) const;
    void setValue(const QString& key, const QString& v);
};
using ComputerPropertiesPtr = std::shared_ptr<TComputerProperties>;

class TComputerItem : public QTreeWidgetItem {
public:
    explicit TComputerItem(const QStringList& texts, ComputerPropertiesPtr p);
    ~TComputerItem() override;
    ComputerPropertiesPtr props;
};

// The property list of a row, or null for rows without one.
ComputerPropertiesPtr PropertiesOf(const QTreeWidgetItem* item);

// Reply members as the list reads them: strings as they are, integral
// numbers in decimal, anything else empty / absent.
QString JsonText(const QJsonValue& v);
bool JsonInteger(const QJsonValue& v, qint64& out);
inline QString JsonTextOf(const QJsonObject& o, const char* key) { return JsonText(o.value(QLatin1String(key))); }

// "yyyy-mm-dd hh:nn:ss" of snapshot.timeStamp + 8 h, when timeStamp is an
// integer above 100; empty otherwise.
QString BackupTimeText(const QJsonObject& machine);
// "name", "id", "vmsip", "status", "cpu", "mem", "os", "backupInfo" lines of a listvm element.
QStringList MachinePropertyLines(const QJsonObject& machine);
// "开" for a non-zero status, "关" otherwise.
QString PowerText(const QString& status);
// Column texts 1.. of a row (the sub-items), "管理" last for the administrator.
QStringList ComputerSubItems(const TComputerProperties& p, bool admin);
// A new row (not yet in the list) carrying p.
TComputerItem* NewComputerRow(const TZTListView& lv, const ComputerPropertiesPtr& p, bool admin);

// The row order a click on a column's header gives, as indexes into the rows:
// by caption, then (stable) by the column's text without regard to case,
// reversed for descending. Needs no widget: it also runs off the GUI thread.
QList<int> HeaderSortOrder(const QStringList& captions, const QStringList& texts, bool ascending);
// Puts rows not yet in a list in that order for column.
void SortNewRows(QList<QTreeWidgetItem*>& rows, int column, bool ascending);
