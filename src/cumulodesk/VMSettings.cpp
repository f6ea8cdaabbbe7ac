/*
 * Edits one virtual machine through server calls: its name, processor count and memory on the "系统"
 * tab, and its disks on the "存储" tab. ShowFor stores the machine's properties and runs the dialog.
 * When opt is "updatevm", a program-requested show fills the fields, records them as the unchanged
 * baseline, locks the controls and starts a short single-shot timer, whose handler loads the disks
 * with "MediumGet" and unlocks. Saving sends only the changed fields in "updatevm". Disks are
 * grown from the link cell, added in two steps (create, then attach) and deleted one confirmed row
 * at a time, each success reloading the list. Every step after a server call or message box first
 * checks through a QPointer that the dialog still exists.
 */
#include "cumulodesk/VMSettings.h"

#include "common/ZTListView.h"
#include "cumulodesk/ComputerList.h"
#include "cumulodesk/DialogSupport.h"
#include "cumulodesk/VMSettings_addDisk.h"
#include "platform/Prompter.h"
#include "platform/StringList.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShowEvent>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace {

// Each row keeps "loc=" and "port=" entries under this role in column 0; rowValue looks a key up
// there.
constexpr int RowDataRole = Qt::UserRole;
// The "修改" column, clickable only on link rows.
constexpr int LinkColumn = 4;

QString twoDecimals(double v)
{
    // Fixed two decimals, e.g. 20 gives "20.00" and 2.5 gives "2.50".
    return QString::number(v, 'f', 2);
}

// JsonInteger is tried first; otherwise the value's text is trimmed and parsed, and text that is
// not a whole number gives 0.
qint64 int64Of(const QJsonValue& v)
{
    qint64 n = 0;
    if (JsonInteger(v, n))
        return n;
    bool ok = false;
    n = JsonText(v).trimmed().toLongLong(&ok);
    return ok ? n : 0;
}

// Whole number after trimming, else fallback; e.g. "4" gives 4, while "" or "4.5" give fallback.
int intOf(const QString& text, int fallback)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    return ok ? n : fallback;
}

} // namespace

TArrDiskInfo DisksFromData(const QJsonArray& data)
{
    TArrDiskInfo out;
    for (const QJsonValue& v : data) {
        const QJsonObject o = v.toObject();
        TDiskInfo d;
        d.port = JsonTextOf(o, "port");
        d.Name = JsonTextOf(o, "name");
        // logicalSize divided by 1024, e.g. 20480 shows as "20.00" in the capacity column.
        d.Size = twoDecimals(double(int64Of(o.value(QStringLiteral("logicalSize")))) / 1024.0);
        d.Xtype = JsonTextOf(o, "type");
        // Port "0" marks the system disk, so its type gains a suffix; the same port later blocks
        // deletion.
        if (d.port == QLatin1String("0"))
            d.Xtype += QStringLiteral("(系统盘)");
        d.location = JsonTextOf(o, "location");
        // size divided by 2^30, e.g. 2147483648 shows as "2.00" in the used column.
        d.usedSize = twoDecimals(double(int64Of(o.value(QStringLiteral("size")))) / 1073741824.0);
        out.append(d);
    }
    return out;
}

QStringList DiskRowTexts(const TDiskInfo& d)
{
    // Port "4" rows get dashes for both sizes and no "修改" text, and a blank name shows as "没有盘片";
    // isLinkRow also excludes them.
    if (d.port == QLatin1String("4"))
        return {d.Name.trimmed().isEmpty() ? QStringLiteral("没有盘片") : d.Name, d.Xtype, QStringLiteral("-"),
                QStringLiteral("-"), QStringLiteral("-")};
    return {d.Name, d.Xtype, d.Size, d.usedSize, QStringLiteral("修改")};
}

std::optional<TArrDiskInfo> GetMediumList(TVoltariServices& s, const QString& vmname, const QString& vmsip,
                                          QString* errordesc)
{
    const auto reply = s.Call(QStringLiteral("MediumGet"),
                              PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                          {QStringLiteral("vmsip"), vmsip},
                                          {QStringLiteral("vmname"), vmname}}));
    // nullopt in three cases: no reply (errordesc untouched), a failed reply (errordesc set when
    // given) and data that is not an array; an empty array gives an empty list.
    if (!reply)
        return std::nullopt;
    if (!ReplyOk(reply)) {
        if (errordesc)
            *errordesc = ReplyErrorDesc(reply);
        return std::nullopt;
    }
    const QJsonValue data = reply->value(QStringLiteral("data"));
    if (!data.isArray())
        return std::nullopt;
    return DisksFromData(data.toArray());
}

int CapacityCeilGB(const QString& text)
{
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    // Empty, non-numeric, infinite, NaN, zero or negative text gives 0.
    if (!ok || !std::isfinite(v) || v <= 0)
        return 0;
    // Rounded up, e.g. "20.00" gives 20 and "20.01" gives 21; values at or beyond INT_MAX are
    // clamped to it.
    const double c = std::ceil(v);
    return c >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(c);
}

QStringList UpdateVmFields(const QString& vmsip, const QString& vmid, const VmValues& old, const VmValues& now)
{
    const QString name = now.name.trimmed();
    // Only the new name is trimmed before comparing; an empty result means there is nothing to
    // send.
    if (name == old.name && now.cpu == old.cpu && now.mem == old.mem)
        return {};
    // vmsip and id always lead, followed only by changed values; e.g. cpu 2 to 4 with name and mem
    // unchanged gives vmsip=…, id=…, cpu=4.
    QStringList fields{QStringLiteral("vmsip=") + vmsip, QStringLiteral("id=") + vmid};
    if (name != old.name)
        fields << QStringLiteral("name=") + name;
    if (now.cpu != old.cpu)
        fields << QStringLiteral("cpu=") + QString::number(now.cpu);
    if (now.mem != old.mem)
        fields << QStringLiteral("mem=") + QString::number(now.mem);
    return fields;
}

TfrmVMSettings::TfrmVMSettings(ConsoleContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx)
{
    setObjectName(QStringLiteral("frmVMSettings"));
    setModal(true);
    resize(600, 380);

    pcSettings = new QTabWidget(this);
    pcSettings->setObjectName(QStringLiteral("pcSettings"));
    tsSystem = new QWidget;
    tsSystem->setObjectName(QStringLiteral("tsSystem"));
    tsStorage = new QWidget;
    tsStorage->setObjectName(QStringLiteral("tsStorage"));
    pcSettings->addTab(tsSystem, QStringLiteral("系统"));
    pcSettings->addTab(tsStorage, QStringLiteral("存储"));

    // "系统"
    edtName = new QLineEdit(tsSystem);
    edtName->setObjectName(QStringLiteral("edtName"));
    // Accepts the same characters the tooltip set in showEvent names: letters, digits, '.', '_'
    // and '-'.
    edtName->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[A-Za-z0-9._-]*")), edtName));
    edt_OStype = new QLineEdit(tsSystem);
    edt_OStype->setObjectName(QStringLiteral("edt_OStype"));
    edt_OStype->setReadOnly(true);
    edtCPU = new QSpinBox(tsSystem);
    edtCPU->setObjectName(QStringLiteral("edtCPU"));
    edtCPU->setRange(1, 100);
    edtMem = new QSpinBox(tsSystem);
    edtMem->setObjectName(QStringLiteral("edtMem"));
    edtMem->setRange(1, 655353);
    edtMem->setSuffix(QStringLiteral(" MB"));
    btnOK = new QPushButton(QStringLiteral("保存"), tsSystem);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setAutoDefault(false);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("计算机名："), edtName);
    form->addRow(QStringLiteral("操作系统："), edt_OStype);
    form->addRow(QStringLiteral("处理器个数："), edtCPU);
    form->addRow(QStringLiteral("内存大小："), edtMem);
    auto* sysBox = new QVBoxLayout(tsSystem);
    sysBox->addLayout(form);
    sysBox->addStretch();
    sysBox->addWidget(btnOK, 0, Qt::AlignRight);

    // "存储"
    ZTlv_disklist = new TZTListView(tsStorage);
    ZTlv_disklist->setObjectName(QStringLiteral("ZTlv_disklist"));
    ZTlv_disklist->AddColumn(QStringLiteral("名称"), 172);
    ZTlv_disklist->AddColumn(QStringLiteral("类型"), 146, Qt::AlignCenter);
    ZTlv_disklist->AddColumn(QStringLiteral("容量(GB)"), 76, Qt::AlignCenter);
    ZTlv_disklist->AddColumn(QStringLiteral("已使用(GB)"), 92, Qt::AlignCenter);
    ZTlv_disklist->AddColumn(QStringLiteral("修改"), 52, Qt::AlignCenter);
    // Only the "修改" cell of a link row responds as a link; both lambdas capture nothing, so the
    // helpers they call need no object.
    ZTlv_disklist->IsLinkCell = [](const QTreeWidgetItem* row, int column) {
        return column == LinkColumn && isLinkRow(row);
    };
    // Every cell is custom drawn: blue and underlined for the link cell, black otherwise.
    ZTlv_disklist->OnCustomDrawSubItem = [](const QTreeWidgetItem* row, int column) {
        TZTListView::CellStyle st;
        st.custom = true;
        if (column == LinkColumn && isLinkRow(row)) {
            st.color = QColor(Qt::blue);
            st.underline = true;
        } else {
            st.color = QColor(Qt::black);
        }
        return st;
    };
    lblNote = new QLabel(QStringLiteral("注意：系统盘不允许删除！"), tsStorage);
    lblNote->setObjectName(QStringLiteral("lblNote"));
    lblNote->setStyleSheet(QStringLiteral("color: red;"));
    btnAdd = new QPushButton(QStringLiteral("添加硬盘"), tsStorage);
    btnAdd->setObjectName(QStringLiteral("btnAdd"));
    btnDel = new QPushButton(QStringLiteral("删除硬盘"), tsStorage);
    btnDel->setObjectName(QStringLiteral("btnDel"));
    for (QPushButton* b : {btnAdd, btnDel})
        b->setAutoDefault(false);
    // Starts disabled; once rows exist, ZTlv_disklistItemChecked decides its state.
    btnDel->setEnabled(false);
    auto* storageButtons = new QHBoxLayout;
    storageButtons->addWidget(lblNote);
    storageButtons->addStretch();
    storageButtons->addWidget(btnAdd);
    storageButtons->addWidget(btnDel);
    auto* stoBox = new QVBoxLayout(tsStorage);
    stoBox->addWidget(ZTlv_disklist);
    stoBox->addLayout(storageButtons);

    btnCancel = new QPushButton(QStringLiteral("关闭"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setAutoDefault(false);
    auto* box = new QVBoxLayout(this);
    box->addWidget(pcSettings);
    box->addWidget(btnCancel, 0, Qt::AlignRight);

    TimerGetHDList = new QTimer(this);
    TimerGetHDList->setObjectName(QStringLiteral("TimerGetHDList"));
    // Single-shot, so each showing loads the disks once, 100 ms after the show event, with the
    // loading caption already set.
    TimerGetHDList->setSingleShot(true);
    TimerGetHDList->setInterval(100);

    connect(TimerGetHDList, &QTimer::timeout, this, &TfrmVMSettings::TimerGetHDListTimer);
    connect(btnOK, &QPushButton::clicked, this, &TfrmVMSettings::btnOKClick);
    connect(btnAdd, &QPushButton::clicked, this, &TfrmVMSettings::btnAddClick);
    connect(btnDel, &QPushButton::clicked, this, &TfrmVMSettings::btnDelClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmVMSettings::btnCancelClick);
    connect(ZTlv_disklist, &TZTListView::Click, this, &TfrmVMSettings::ZTlv_disklistClick);
    // Checking rows here emits itemChanged, so the delete button follows the selection through
    // ZTlv_disklistItemChecked.
    connect(ZTlv_disklist, &QTreeWidget::itemSelectionChanged, this, [this] {
        // Selecting a row marks that row alone.
        QTreeWidgetItem* sel = ZTlv_disklist->currentItem();
        // A change that leaves no selected current row keeps the checks as they are.
        if (!sel || !sel->isSelected())
            return;
        for (QTreeWidgetItem* r : ZTlv_disklist->rows())
            r->setCheckState(0, r == sel ? Qt::Checked : Qt::Unchecked);
    });
    connect(ZTlv_disklist, &QTreeWidget::itemChanged, this, [this] { ZTlv_disklistItemChecked(); });
}

bool TfrmVMSettings::isLinkRow(const QTreeWidgetItem* row)
{
    // A null row is never a link; port "4" rows are not links, and any other port, including an
    // absent one, is.
    return row && rowValue(row, QStringLiteral("port")) != QLatin1String("4");
}

QString TfrmVMSettings::rowValue(const QTreeWidgetItem* row, const QString& key)
{
    return platform::value(row->data(0, RowDataRole).toStringList(), key);
}

int TfrmVMSettings::ShowFor(const Machine& m)
{
    computerProperties = m.properties;
    return exec();
}

void TfrmVMSettings::setLoading(bool loading)
{
    // The tabs and Cancel are disabled together with the fields, so nothing can be started while
    // the disks load; closeEvent re-enables the two buttons.
    for (QWidget* w : std::initializer_list<QWidget*>{pcSettings, btnOK, btnCancel, edtName, edtCPU, edtMem})
        w->setEnabled(!loading);
}

void TfrmVMSettings::resetCaption()
{
    setWindowTitle(QStringLiteral("设置计算机[") + vmname + QLatin1Char(']'));
}

void TfrmVMSettings::error(const QString& text)
{
    platform::showMessage(this, QStringLiteral("错误"), text, platform::MsgIcon::Error);
}

void TfrmVMSettings::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    if (e->spontaneous())
        return;
    // Any other opt leaves the fields and disk list as they were.
    if (opt != QLatin1String("updatevm"))
        return;
    // computerProperties, set by ShowFor, is the only source here; vmname takes the machine's name
    // and vmid its id.
    const Machine m = Machine::fromProperties(computerProperties);
    vmsip = m.vmsip;
    vmname = m.name;
    vmid = m.id;
    setWindowTitle(QStringLiteral("正在加载数据，请稍候 ..."));
    edtName->setToolTip(QStringLiteral("只允许输入数字、字母、\"-\",\"_\",\".\""));
    edtName->setText(vmname);
    edt_OStype->setText(m.os);
    // Unreadable cpu or mem give 0, which the spin boxes clamp to their minimum of 1.
    edtCPU->setValue(intOf(m.cpu, 0));
    edtMem->setValue(intOf(m.mem, 0));
    // What the user sees is what counts as unchanged.
    oldcpu = edtCPU->value();
    oldmem = edtMem->value();
    oldvmname = vmname;
    // Old rows are dropped at once, so a previous machine's disks never show during loading.
    ZTlv_disklist->clear();
    btnDel->setEnabled(false);
    setLoading(true);
    pcSettings->setCurrentWidget(tsSystem);
    TimerGetHDList->start();
}

void TfrmVMSettings::closeEvent(QCloseEvent* e)
{
    btnOK->setEnabled(true);
    btnCancel->setEnabled(true);
    QDialog::closeEvent(e);
}

void TfrmVMSettings::TimerGetHDListTimer()
{
    TimerGetHDList->stop();
    // RefreshDiskList may show a message box, so the dialog is checked before anything else is
    // touched.
    QPointer<TfrmVMSettings> self(this);
    RefreshDiskList();
    if (!self)
        return;
    resetCaption();
    setLoading(false);
    // Focus goes to the name only if the user has not switched tabs meanwhile.
    if (pcSettings->currentWidget() == tsSystem && edtName->isVisible())
        edtName->setFocus();
}

void TfrmVMSettings::RefreshDiskList()
{
    // Without a name or host nothing is asked and the list stays as it is.
    if (!vmname.trimmed().isEmpty() && !vmsip.trimmed().isEmpty())
        FillDiskList(vmname, vmsip);
}

void TfrmVMSettings::FillDiskList(const QString& name, const QString& host)
{
    QPointer<TfrmVMSettings> self(this);
    QString desc;
    const auto disks = GetMediumList(ctx_.services(), name, host, &desc);
    if (!self)
        return;
    if (!disks) {
        // A missing reply leaves desc empty and shows nothing; a failed reply shows the server's
        // description.
        if (!desc.isEmpty())
            platform::showMessage(this, QStringLiteral("出现错误"), QStringLiteral("错误：") + desc,
                                  platform::MsgIcon::Information);
        return;
    }
    ZTlv_disklist->setUpdatesEnabled(false);
    {
        // Signals are blocked while rows are added, so the itemChanged and selection handlers do
        // not fire per row; the button state is computed once at the end.
        QSignalBlocker block(ZTlv_disklist);
        ZTlv_disklist->clear();
        for (const TDiskInfo& d : *disks) {
            QStringList texts = DiskRowTexts(d);
            // The first text becomes the row's caption, the other four its columns.
            const QString caption = texts.takeFirst();
            QTreeWidgetItem* row = ZTlv_disklist->AddItem(caption, texts);
            row->setData(0, RowDataRole, QStringList{QStringLiteral("loc=") + d.location, QStringLiteral("port=") + d.port});
        }
    }
    ZTlv_disklist->setUpdatesEnabled(true);
    ZTlv_disklistItemChecked();
}

void TfrmVMSettings::ZTlv_disklistItemChecked()
{
    const QList<QTreeWidgetItem*> checked = ZTlv_disklist->checkedRows();
    bool enable = false;
    if (checked.size() == 1) {
        const int port = intOf(rowValue(checked.first(), QStringLiteral("port")), -1);
        // Exactly one checked row is required, and its port must be neither 0 (system disk) nor 4.
        enable = port != 0 && port != 4;
    }
    btnDel->setEnabled(enable);
}

void TfrmVMSettings::SetSheetEnabled(QWidget* sheet, bool enabled)
{
    // Only direct children of the tab are switched, so the list and both buttons go together.
    for (QWidget* w : sheet->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        w->setEnabled(enabled);
    // Enabling every child also enabled btnDel, so its state is recomputed from the checks.
    if (enabled)
        ZTlv_disklistItemChecked();
}

void TfrmVMSettings::btnOKClick()
{
    const QString name = edtName->text().trimmed();
    if (name.isEmpty()) {
        platform::showMessage(this, QStringLiteral("提示"), QStringLiteral("计算机名不能为空！"),
                              platform::MsgIcon::Information);
        edtName->setFocus();
        return;
    }
    const VmValues now{name, edtCPU->value(), edtMem->value()};
    const QStringList fields = UpdateVmFields(vmsip, vmid, {oldvmname, oldcpu, oldmem}, now);
    // Nothing changed, so there is no call and no message.
    if (fields.isEmpty())
        return;
    QPointer<TfrmVMSettings> self(this);
    SetSheetEnabled(tsStorage, false);
    btnOK->setEnabled(false);
    setWindowTitle(QStringLiteral("保存中..."));
    // The server takes changes only from an administrator's session.
    const auto reply = ctx_.services().Call(
        QStringLiteral("updatevm"), QStringList{QStringLiteral("sessionid=") + ctx_.services().SessionId()} + fields);
    if (!self)
        return;
    btnOK->setEnabled(true);
    // Any reply counts as saved: the new values become the baseline, so saving again without edits
    // sends nothing.
    if (reply) {
        vmname = now.name;
        oldvmname = now.name;
        oldcpu = now.cpu;
        oldmem = now.mem;
        resetCaption();
        platform::showMessage(this, QStringLiteral("信息"), QStringLiteral("保存完成。"), platform::MsgIcon::Information);
        // Checked again after the message box, before any widget is touched.
        if (!self)
            return;
        if (edtName->isVisible())
            edtName->setFocus();
    }
    // Also reached when there was no reply, so the storage tab is unlocked and the caption
    // restored either way.
    SetSheetEnabled(tsStorage, true);
    resetCaption();
}

void TfrmVMSettings::ZTlv_disklistClick(const QPoint& pos)
{
    // Only a click on the "修改" cell of a link row continues.
    const TZTListView::HitInfo hit = ZTlv_disklist->HitTest(pos);
    if (!hit.item || hit.column != LinkColumn || !isLinkRow(hit.item))
        return;
    // The current capacity is the column text rounded up, e.g. "20.50" gives 21, and the new size
    // is measured against it.
    const int current = CapacityCeilGB(hit.item->text(2));
    const QString location = rowValue(hit.item, QStringLiteral("loc"));
    QPointer<TfrmVMSettings> self(this);
    const int size = AskDiskSize(this, current);
    // -1 means the size prompt was cancelled.
    if (!self || size == -1)
        return;
    // Disks can only grow: a smaller size is refused with a message, and an equal one sends
    // nothing.
    if (size < current) {
        error(QStringLiteral("错误：硬盘容量不能调小！"));
        return;
    }
    if (size == current)
        return;
    setWindowTitle(QStringLiteral("保存中..."));
    SetSheetEnabled(tsStorage, false);
    const bool ok = SetDiskSize(vmsip, location, size);
    if (!self)
        return;
    // After a failed or missing reply the rows are left as they were; SetDiskSize has already
    // reported a server error.
    if (ok)
        RefreshDiskList();
    if (!self)
        return;
    SetSheetEnabled(tsStorage, true);
    resetCaption();
}

bool TfrmVMSettings::SetDiskSize(const QString& host, const QString& location, int sizeGB)
{
    TVoltariServices& s = ctx_.services();
    // disksize is sent as the whole number from the prompt, and diskfile is the row's loc entry.
    const auto reply = s.Call(QStringLiteral("SetDisksize"),
                              PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                          {QStringLiteral("vmsip"), host},
                                          {QStringLiteral("disksize"), QString::number(sizeGB)},
                                          {QStringLiteral("diskfile"), location}}));
    if (!reply)
        return false;
    if (!ReplyOk(reply)) {
        platform::showMessage(this, QStringLiteral("出现错误"), QStringLiteral("错误：") + ReplyErrorDesc(reply),
                              platform::MsgIcon::Information);
        return false;
    }
    return true;
}

void TfrmVMSettings::btnAddClick()
{
    QPointer<TfrmVMSettings> self(this);
    SetSheetEnabled(tsStorage, false);
    setWindowTitle(QStringLiteral("添加中..."));
    // The size prompt starts at 100.
    const int size = AskDiskSize(this, 100);
    // Cancel (-1) or a failed add skips the reload; the storage tab is unlocked afterwards either
    // way.
    if (self && size != -1 && AddMediumDisk(vmsip, vmname, size) && self)
        RefreshDiskList();
    if (!self)
        return;
    SetSheetEnabled(tsStorage, true);
    resetCaption();
}

bool TfrmVMSettings::AddMediumDisk(const QString& avmsip, const QString& avmname, int hdsize)
{
    TVoltariServices& s = ctx_.services();
    const auto created = s.Call(QStringLiteral("AddMediumDisk"),
                                PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                            {QStringLiteral("vmsip"), avmsip},
                                            {QStringLiteral("vmname"), avmname},
                                            {QStringLiteral("hdsize"), QString::number(hdsize)}}));
    // No reply to the create step: nothing is reported here.
    if (!created)
        return false;
    const QJsonObject data = created->value(QStringLiteral("data")).toObject();
    const QString path = JsonTextOf(data, "diskfilepath");
    qint64 port = 0;
    // Both the created file path and an integer diskport are needed for the attach step.
    if (path.trimmed().isEmpty() || !JsonInteger(data.value(QStringLiteral("diskport")), port)) {
        // Without a file and a slot there is nothing to attach.
        error(QStringLiteral("添加硬盘失败：") + QStringLiteral("服务器没有返回硬盘文件"));
        return false;
    }
    // Second step: attach the new file to the machine at the port the server returned.
    const auto attached = s.Call(QStringLiteral("AddDiskToVM"),
                                 PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                             {QStringLiteral("vmsip"), avmsip},
                                             {QStringLiteral("vmname"), avmname},
                                             {QStringLiteral("diskfilepath"), path},
                                             {QStringLiteral("diskport"), QString::number(port)}}));
    if (!attached)
        return false;
    if (!ReplyOk(attached)) {
        error(QStringLiteral("添加硬盘失败：") + ReplyErrorDesc(attached));
        return false;
    }
    return true;
}

bool TfrmVMSettings::DeleteMedium(const QString& location)
{
    TVoltariServices& s = ctx_.services();
    const auto reply = s.Call(QStringLiteral("DeleteMediumDisk"),
                              PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                          {QStringLiteral("vmsip"), vmsip},
                                          {QStringLiteral("diskfilepath"), location}}));
    // Only a reply that reports failure shows an error and returns false.
    if (reply && !ReplyOk(reply)) {
        error(QStringLiteral("删除硬盘失败：") + ReplyErrorDesc(reply));
        return false;
    }
    return true;
}

void TfrmVMSettings::btnDelClick()
{
    struct Marked {
        QString caption;
        QString location;
        QString port;
    };
    // Taken before anything is sent: each deletion rebuilds the rows.
    QList<Marked> marked;
    const QList<QTreeWidgetItem*> rows = ZTlv_disklist->rows();
    // Collected from the bottom row up, so deletions run in that order.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if ((*it)->checkState(0) == Qt::Checked)
            marked.append({(*it)->text(0), rowValue(*it, QStringLiteral("loc")), rowValue(*it, QStringLiteral("port"))});

    QPointer<TfrmVMSettings> self(this);
    SetSheetEnabled(tsStorage, false);
    setWindowTitle(QStringLiteral("删除中..."));
    for (const Marked& m : marked) {
        // A port of 0, or one that does not parse, stops the whole loop before any call for that
        // row.
        if (intOf(m.port, 0) == 0) {
            error(QStringLiteral("错误:不能删除C盘。"));
            break;
        }
        // A "no" ends the loop; later rows are not asked about.
        if (!platform::askYesNo(this, QStringLiteral("询问"), QStringLiteral("确定删除硬盘") + m.caption + QStringLiteral("吗？")))
            break;
        if (!self)
            return;
        const bool ok = DeleteMedium(m.location);
        if (!self)
            return;
        // A failed deletion stops the loop; its message has already been shown.
        if (!ok)
            break;
        // Each success reloads the list, so the rows stay in step with the server.
        RefreshDiskList();
        if (!self)
            return;
    }
    resetCaption();
    SetSheetEnabled(tsStorage, true);
}

void TfrmVMSettings::btnCancelClick()
{
    // 2 becomes the result of exec and of ShowFor.
    done(2);
}
