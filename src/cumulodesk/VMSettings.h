#pragma once
// Changes one existing machine: name, processors and memory on the tab
// "系统", its hard disks on the tab "存储" (add, enlarge, delete). Made once
// and reused; ShowFor() loads the machine and shows the dialog modally.

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>
#include <QJsonArray>
#include <QList>
#include <QStringList>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTimer;
class QTreeWidgetItem;
class TVoltariServices;
class TZTListView;

// One disk attachment as the list shows it.
struct TDiskInfo {
    QString port;       // "0" system disk, "4" optical drive
    QString Name;
    QString Size;       // capacity in GB, "0.00"
    QString Xtype;
    QString location;
    QString usedSize;   // GB used, "0.00"
};
using TArrDiskInfo = QList<TDiskInfo>;

// The disks of a "MediumGet" reply's data array, in order.
TArrDiskInfo DisksFromData(const QJsonArray& data);
// Caption and sub-items of a disk's row.
QStringList DiskRowTexts(const TDiskInfo& d);
// "MediumGet"; nothing when no reply, a refusal (its description in
// *errordesc) or no data array.
std::optional<TArrDiskInfo> GetMediumList(TVoltariServices& s, const QString& vmname, const QString& vmsip,
                                          QString* errordesc = nullptr);
// A capacity text ("100.40") rounded up to whole GB; 0 when not a number.
int CapacityCeilGB(const QString& text);

// What "updatevm" sends: vmsip, id, then only the changed ones of name, cpu,
// mem. Empty when nothing changed.
struct VmValues {
    QString name;
    int cpu = 0;
    int mem = 0;
};
QStringList UpdateVmFields(const QString& vmsip, const QString& vmid, const VmValues& old, const VmValues& now);

class TfrmVMSettings : public QDialog {
    Q_OBJECT
public:
    explicit TfrmVMSettings(ConsoleContext& ctx, QWidget* parent = nullptr);

    // Loads machine m and shows the dialog modally.
    int ShowFor(const Machine& m);

    QStringList computerProperties;
    QString opt = QStringLiteral("updatevm");
    QString vmsip;
    QString vmname;
    QString vmid;
    QString oldvmname;
    int oldcpu = 0;
    int oldmem = 0;

    // The two-step disk creation ("AddMediumDisk", then "AddDiskToVM").
    bool AddMediumDisk(const QString& avmsip, const QString& avmname, int hdsize);
    bool SetDiskSize(const QString& host, const QString& location, int sizeGB);
    bool DeleteMedium(const QString& location);
    void RefreshDiskList();
    TZTListView* diskList() const { return ZTlv_disklist; }

public slots:
    void TimerGetHDListTimer();
    void btnOKClick();
    void btnAddClick();
    void btnDelClick();
    void btnCancelClick();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void FillDiskList(const QString& name, const QString& host);
    void ZTlv_disklistClick(const QPoint& pos);
    void ZTlv_disklistItemChecked();
    void SetSheetEnabled(QWidget* sheet, bool enabled);
    void setLoading(bool loading);
    void resetCaption();
    void error(const QString& text);
    static QString rowValue(const QTreeWidgetItem* row, const QString& key);
    static bool isLinkRow(const QTreeWidgetItem* row);

    ConsoleContext& ctx_;
    QTabWidget* pcSettings;
    QWidget* tsSystem;
    QWidget* tsStorage;
    QLineEdit* edtName;
    QLineEdit* edt_OStype;
    QSpinBox* edtCPU;
    QSpinBox* edtMem;
    QPushButton* btnOK;
    TZTListView* ZTlv_disklist;
    QLabel* lblNote;
    QPushButton* btnAdd;
    QPushButton* btnDel;
    QPushButton* btnCancel;
    QTimer* TimerGetHDList;
};
