/*
 * Runs the new-machine wizard: the user picks a template or an ISO path on the home page, goes
 * through the two steps of the chosen branch, and the server creates the machine. Each
 * programmatic show resets the dialog and, once queued, asks the server whether creation is
 * allowed; that answer sets vmsip, the CPU and memory limits and canCreated, which every Next
 * click requires. The template branch lists templates fetched from vmsip and hands creation to a
 * progress dialog, while the ISO branch caches OS types, checks its input with CheckIsoInput and
 * makes a single call. The dialog ends with result 1 after a creation attempt and 2 on exit or
 * when the capability call gets no reply.
 */
#include "cumulodesk/CreateVM.h"
#include "common/NamedButton.h"

#include "common/ZTListView.h"
#include "cumulodesk/ComputerList.h"
#include "cumulodesk/DialogSupport.h"
#include "cumulodesk/DirectoryTreeSelector.h"
#include "cumulodesk/VboxProgressUnit.h"
#include "platform/Prompter.h"
#include "platform/StringList.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <limits>
#include <memory>

namespace {

// Item data role on column 0 of each template row, holding a one-entry string list
// "ovaPath=<text>" that btnDelClick and CreateFromModel read back by the key ovaPath.
constexpr int RowDataRole = Qt::UserRole;
// More than any server offers; a peer cannot make the wizard build more.
constexpr int MaxListEntries = 10000;

const QString kNameHint = QStringLiteral("只允许输入数字、字母、\"-\",\"_\",\".\"");

// Reads an integer member for TOSType. A missing, non-integer or out-of-int-range value gives 0,
// so a recommendedRAM of 5000000000 becomes 0 rather than wrapping.
int intMember(const QJsonObject& o, const char* key)
{
    qint64 n = 0;
    if (!JsonInteger(o.value(QLatin1String(key)), n) || n < std::numeric_limits<int>::min()
        || n > std::numeric_limits<int>::max())
        return 0;
    return int(n);
}

// Creates an empty named page and adds it to the stack, which then owns it; pages go in call
// order, so the first call gives index 0.
QWidget* page(QStackedWidget* stack, const char* name)
{
    auto* w = new QWidget;
    w->setObjectName(QLatin1String(name));
    stack->addWidget(w);
    return w;
}

} // namespace

// Accepts either an object whose member values are arrays, or an array of arrays, and flattens all
// inner entries into one list in order; any other shape gives an empty list. Parsing stops at
// MaxListEntries in total across all groups, and an entry that is not an object still yields a
// TOSType with empty text and zero numbers.
TArrOSType OSTypesFromData(const QJsonValue& data)
{
    QList<QJsonValue> members;
    if (data.isObject()) {
        const QJsonObject o = data.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            members << it.value();
    } else if (data.isArray()) {
        for (const QJsonValue& v : data.toArray())
            members << v;
    }
    TArrOSType out;
    for (const QJsonValue& m : members) {
        for (const QJsonValue& v : m.toArray()) {
            if (out.size() >= MaxListEntries)
                return out;
            const QJsonObject o = v.toObject();
            TOSType t;
            t.familyId = JsonTextOf(o, "familyId");
            t.familyDescription = JsonTextOf(o, "familyDescription");
            t.id = JsonTextOf(o, "id");
            t.description = JsonTextOf(o, "description");
            // Only a real JSON boolean counts; a missing key or the string "true" gives false.
            t.is64Bit = o.value(QStringLiteral("is64Bit")).toBool(false);
            t.recommendedRAM = intMember(o, "recommendedRAM");
            t.recommendedHDD = intMember(o, "recommendedHDD");
            t.supported = intMember(o, "supported");
            out.append(t);
        }
    }
    return out;
}

// Each element is expected as an array whose second item is itself an array of OS, name, CPU and
// memory text. A missing or differently shaped item gives empty fields but still adds a row, and a
// non-array input gives an empty list.
TArrComputerInfo ComputerInfosFromData(const QJsonValue& data)
{
    TArrComputerInfo out;
    if (!data.isArray())
        return out;
    for (const QJsonValue& v : data.toArray()) {
        if (out.size() >= MaxListEntries)
            break;
        const QJsonArray info = v.toArray().at(1).toArray();
        TComputerInfo c;
        c.OS = JsonText(info.at(0));
        c.Name = JsonText(info.at(1));
        c.CPU = JsonText(info.at(2));
        c.Memory = JsonText(info.at(3));
        // The template's path is the whole element re-serialised as compact JSON, e.g. the element
        // ["a",["Win","t1","2","2048"]] gives that same text as ovaPath; it is later sent
        // unchanged as OVApath when deleting or creating.
        c.ovaPath = v.isArray() ? QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact))
                  : v.isObject() ? QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact))
                                 : JsonText(v);
        out.append(c);
    }
    return out;
}

// Returns an empty list when the call gets no reply; otherwise the reply's data is parsed as it
// stands, without checking ReplyOk.
TArrComputerInfo GetOVAInformation(TVoltariServices& s, const QString& vmsip)
{
    const auto reply = s.Call(QStringLiteral("OVAInfomationGet"),
                              PostValues({{QStringLiteral("sessionid"), s.SessionId()}, {QStringLiteral("vmsip"), vmsip}}));
    if (!reply)
        return {};
    return ComputerInfosFromData(reply->value(QStringLiteral("data")));
}

// Returns an empty string when the name is acceptable, else the message to show. Only ASCII
// letters, digits, '-' and '_' pass, checked one code unit at a time, so "pc-01" and "123" pass
// while "pc 01", "pc.01" or any Chinese character fails.
QString VMNameProblem(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("计算机名不能为空！");
    for (const QChar c : name) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
        if (!ok)
            return QStringLiteral("输入的新计算机名格式不对。标准名称可以含有字母(a-z, A-Z)、数字(0-9)和连字符(-)，但不能含有空格或句号(.)。\r\t注意：名称不能有汉字及其他非英文字符，名称可以不完全是数字。！");
    }
    return {};
}

// Parses a template's memory column: it trims the text, drops one trailing 'M' or 'm', then needs
// a plain integer. "2048M" gives 2048 and " 512 " gives 512, but "2048MB" ends in 'B', keeps its
// suffix and gives nullopt. Negative numbers pass here; the spin box clamps them later.
std::optional<int> TemplateMemoryMB(const QString& text)
{
    QString t = text.trimmed();
    if (!t.isEmpty() && t.back().toUpper() == QLatin1Char('M'))
        t.chop(1);
    bool ok = false;
    const int n = t.toInt(&ok);
    if (!ok)
        return std::nullopt;
    return n;
}

// Upper end of the memory slider: the host total, but never below 8196. A host of 4096 MB gives
// 8196, and one of 16384 MB gives 16384.
int MemBarMaximum(int iMemTotalSize)
{
    return iMemTotalSize >= 8196 ? iMemTotalSize : 8196;
}

// Tick spacing is 1024 up to a 65536 MB host; above that, the maximum is split into 64 ticks, e.g.
// 131072 gives 131072*1024/65536 = 2048. The qint64 keeps the product from overflowing int on
// large hosts.
int MemBarTickSpacing(int iMemTotalSize)
{
    if (iMemTotalSize <= 65536)
        return 1024;
    return int(qint64(MemBarMaximum(iMemTotalSize)) * 1024 / 65536);
}

// Non-numeric or empty text gives 0, which fails the disk check unless the version's minimum is
// under 1 GB.
int DiskSizeGB(const QString& hdText)
{
    bool ok = false;
    const int n = hdText.trimmed().toInt(&ok);
    return ok ? n : 0;
}

// Checks the ISO form in a fixed order (memory, name, family, version, disk, ISO path) and reports
// only the first problem. A default IsoProblem, whose field is None, means every check passed.
IsoProblem CheckIsoInput(const IsoInput& in)
{
    // Memory must lie within [recommendedRAM, iMemTotalSize]. With recommendedRAM 2048 and a total
    // of 16384, 1024 fails and 4096 passes; when the total is 0 because neither source knew it,
    // every positive value fails.
    if (in.memPosition < in.recommendedRAM || in.memPosition > in.iMemTotalSize)
        return {IsoProblem::Memory, QStringLiteral("错误：内存设置太小（必须介于%1MB~%2MB之间）！")
                                        .arg(in.recommendedRAM).arg(in.iMemTotalSize)};
    if (in.name.isEmpty())
        return {IsoProblem::Name, QStringLiteral("错误：计算机名为空！")};
    if (!in.familyChosen)
        return {IsoProblem::Family, QStringLiteral("错误：未选择操作系统类型！")};
    if (!in.versionChosen)
        return {IsoProblem::Version, QStringLiteral("错误：未选择操作系统版本！")};
    // recommendedHDD is divided by 1024 and truncated: 32768 needs at least 32 GB, while 1000
    // needs 0, so any disk text then passes, even non-numeric text.
    const int minGB = in.recommendedHDD / 1024;
    if (DiskSizeGB(in.hdText) < minGB)
        return {IsoProblem::Disk, QStringLiteral("错误：硬盘设置太小！(最少%1GB)").arg(minGB)};
    if (in.isoPath.isEmpty())
        return {IsoProblem::Iso, QStringLiteral("错误：未设置光盘镜像文件！")};
    return {};
}

// Builds the three top pages in pcHome (home chooser, template branch, ISO branch), each branch
// itself a two-page stack, plus the step banner and the Back, Next and Exit buttons, then wires
// the signals. Nothing is fetched here; FormShow and CheckCanCreate do that on each programmatic
// show.
TfrmCreateVM::TfrmCreateVM(ConsoleContext& ctx, TfmVboxProgress* progress, QWidget* parent)
    : QDialog(parent), ctx_(ctx), progress_(progress)
{
    setObjectName(QStringLiteral("frmCreateVM"));
    setWindowTitle(QStringLiteral("新建计算机"));
    setModal(true);
    resize(560, 400);

    Panel1 = new QLabel(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setStyleSheet(QStringLiteral("QLabel { background: #2f5d8a; color: white; padding: 8px; font-weight: bold; }"));

    pcHome = new QStackedWidget(this);
    pcHome->setObjectName(QStringLiteral("pcHome"));
    tsHome = page(pcHome, "tsHome");
    tsModelInput = page(pcHome, "tsModelInput");
    tsSelfDefine = page(pcHome, "tsSelfDefine");

    // "0.请选择"
    rb_ModelImport = new QRadioButton(QStringLiteral("模版"), tsHome);
    rb_ModelImport->setObjectName(QStringLiteral("rb_ModelImport"));
    rb_ModelImport->setChecked(true);
    rb_ISO = new QRadioButton(QStringLiteral("ISO "), tsHome);
    rb_ISO->setObjectName(QStringLiteral("rb_ISO"));
    auto* homeBox = new QVBoxLayout(tsHome);
    homeBox->addWidget(rb_ModelImport);
    homeBox->addWidget(new QLabel(QStringLiteral("- 操作系统映像，可用于启动计算机"), tsHome));
    homeBox->addSpacing(12);
    homeBox->addWidget(rb_ISO);
    homeBox->addWidget(new QLabel(QStringLiteral("- 磁盘映像，其中包含操作系统的数\n据或可启动介质"), tsHome));
    homeBox->addStretch();

    // "1.模版导入"
    pcModelInput = new QStackedWidget(tsModelInput);
    pcModelInput->setObjectName(QStringLiteral("pcModelInput"));
    (new QVBoxLayout(tsModelInput))->addWidget(pcModelInput);
    tsModel1 = page(pcModelInput, "tsModel1");
    tsModel2 = page(pcModelInput, "tsModel2");
    ZTlv_Models = new TZTListView(tsModel1);
    ZTlv_Models->setObjectName(QStringLiteral("ZTlv_Models"));
    ZTlv_Models->AddColumn(QStringLiteral("名称"), 150);
    ZTlv_Models->AddColumn(QStringLiteral("系统"), 130);
    ZTlv_Models->AddColumn(QStringLiteral("CPU核数"), 70);
    ZTlv_Models->AddColumn(QStringLiteral("内存(MB)"), 76);
    btnDel = NamedButton(tsModel1, "btnDel", QStringLiteral("删除模版"));
    auto* m1Box = new QVBoxLayout(tsModel1);
    m1Box->addWidget(ZTlv_Models);
    m1Box->addWidget(btnDel, 0, Qt::AlignRight);

    edtOSType = new QLineEdit(tsModel2);
    edtOSType->setObjectName(QStringLiteral("edtOSType"));
    edtOSType->setReadOnly(true);
    edtName = new QLineEdit(tsModel2);
    edtName->setObjectName(QStringLiteral("edtName"));
    edtName->setToolTip(kNameHint);
    seCPU = new QSpinBox(tsModel2);
    seCPU->setObjectName(QStringLiteral("seCPU"));
    // Placeholder ranges, kept until CheckCanCreate sets them from the host's reported CPUs and
    // memory.
    seCPU->setRange(1, 1);
    seCPU->setValue(1);
    seMem = new QSpinBox(tsModel2);
    seMem->setObjectName(QStringLiteral("seMem"));
    seMem->setRange(128, 2048);
    seMem->setValue(2048);
    seMem->setSuffix(QStringLiteral(" MB"));
    auto* m2Form = new QFormLayout(tsModel2);
    m2Form->addRow(QStringLiteral("操作系统："), edtOSType);
    m2Form->addRow(QStringLiteral("计算机名："), edtName);
    m2Form->addRow(QStringLiteral("处理器个数："), seCPU);
    m2Form->addRow(QStringLiteral("内存大小："), seMem);

    // "2.自定义"
    pcSelfDefine = new QStackedWidget(tsSelfDefine);
    pcSelfDefine->setObjectName(QStringLiteral("pcSelfDefine"));
    (new QVBoxLayout(tsSelfDefine))->addWidget(pcSelfDefine);
    tsOS = page(pcSelfDefine, "tsOS");
    tsMem = page(pcSelfDefine, "tsMem");
    edtVMName = new QLineEdit(tsOS);
    edtVMName->setObjectName(QStringLiteral("edtVMName"));
    edtVMName->setToolTip(kNameHint);
    cbxOSType = new QComboBox(tsOS);
    cbxOSType->setObjectName(QStringLiteral("cbxOSType"));
    cbxOSType_sub = new QComboBox(tsOS);
    cbxOSType_sub->setObjectName(QStringLiteral("cbxOSType_sub"));
    auto* osForm = new QFormLayout(tsOS);
    osForm->addRow(QStringLiteral("计算机名："), edtVMName);
    osForm->addRow(QStringLiteral("操作系统类型："), cbxOSType);
    osForm->addRow(QStringLiteral("操作系统版本："), cbxOSType_sub);

    edtMemSize = new QLineEdit(tsMem);
    edtMemSize->setObjectName(QStringLiteral("edtMemSize"));
    tbMemSize = new QSlider(Qt::Horizontal, tsMem);
    tbMemSize->setObjectName(QStringLiteral("tbMemSize"));
    tbMemSize->setTickPosition(QSlider::TicksBelow);
    lblMaxMemSize = new QLabel(tsMem);
    lblMaxMemSize->setObjectName(QStringLiteral("lblMaxMemSize"));
    edtHDSize = new QLineEdit(QStringLiteral("100"), tsMem);
    edtHDSize->setObjectName(QStringLiteral("edtHDSize"));
    // At most three characters, so the disk size typed can be at most 999 GB.
    edtHDSize->setMaxLength(3);
    edtISOPath = new QLineEdit(tsMem);
    edtISOPath->setObjectName(QStringLiteral("edtISOPath"));
    edtISOPath->setReadOnly(true);
    btnBrowserDVDPath = NamedButton(tsMem, "btnBrowserDVDPath", QStringLiteral("..."));
    btnBrowserDVDPath->setFixedWidth(32);
    auto* memGrid = new QGridLayout(tsMem);
    memGrid->addWidget(new QLabel(QStringLiteral("内存大小："), tsMem), 0, 0);
    auto* memRow = new QHBoxLayout;
    memRow->addWidget(edtMemSize);
    memRow->addWidget(new QLabel(QStringLiteral("(MB)"), tsMem));
    memRow->addStretch();
    memGrid->addLayout(memRow, 0, 1);
    auto* barRow = new QHBoxLayout;
    barRow->addWidget(new QLabel(QStringLiteral("4MB"), tsMem));
    barRow->addWidget(tbMemSize, 1);
    barRow->addWidget(lblMaxMemSize);
    memGrid->addLayout(barRow, 1, 1);
    memGrid->addWidget(new QLabel(QStringLiteral("硬盘(GB)："), tsMem), 2, 0);
    memGrid->addWidget(edtHDSize, 2, 1, Qt::AlignLeft);
    memGrid->addWidget(new QLabel(QStringLiteral("光驱："), tsMem), 3, 0);
    auto* isoRow = new QHBoxLayout;
    isoRow->addWidget(edtISOPath, 1);
    isoRow->addWidget(btnBrowserDVDPath);
    memGrid->addLayout(isoRow, 3, 1);
    memGrid->setRowStretch(4, 1);

    BtnBefore = NamedButton(this, "BtnBefore", QStringLiteral("上一步"));
    BtnNext = NamedButton(this, "BtnNext", QStringLiteral("下一步"));
    btnclose = NamedButton(this, "btnclose", QStringLiteral("退出"));
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    bottom->addWidget(BtnBefore);
    bottom->addWidget(BtnNext);
    bottom->addWidget(btnclose);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 8);
    box->addWidget(Panel1);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(8, 0, 8, 0);
    body->addWidget(pcHome, 1);
    body->addLayout(bottom);
    box->addLayout(body, 1);

    connect(BtnNext, &QPushButton::clicked, this, &TfrmCreateVM::BtnNextClick);
    connect(BtnBefore, &QPushButton::clicked, this, &TfrmCreateVM::BtnBeforeClick);
    connect(btnclose, &QPushButton::clicked, this, &TfrmCreateVM::btncloseClick);
    connect(rb_ModelImport, &QRadioButton::clicked, this, &TfrmCreateVM::rb_ModelImportClick);
    // Both radio buttons share one handler, which reads the state of both.
    connect(rb_ISO, &QRadioButton::clicked, this, &TfrmCreateVM::rb_ModelImportClick);
    connect(btnDel, &QPushButton::clicked, this, &TfrmCreateVM::btnDelClick);
    connect(cbxOSType, &QComboBox::activated, this, &TfrmCreateVM::cbxOSTypeSelect);
    connect(tbMemSize, &QSlider::valueChanged, this, &TfrmCreateVM::tbMemSizeChange);
    connect(edtMemSize, &QLineEdit::editingFinished, this, &TfrmCreateVM::edtMemSizeExit);
    connect(btnBrowserDVDPath, &QPushButton::clicked, this, &TfrmCreateVM::btnBrowserDVDPathClick);
    // Makes selecting a template row check it and uncheck every other row, so a click acts as a
    // single choice. Each setCheckState raises itemChanged, which runs ZTlv_ModelsItemChecked
    // below.
    connect(ZTlv_Models, &QTreeWidget::itemSelectionChanged, this, [this] {
        QTreeWidgetItem* sel = ZTlv_Models->currentItem();
        // Ignores the selection being cleared.
        if (!sel || !sel->isSelected())
            return;
        for (QTreeWidgetItem* r : ZTlv_Models->rows())
            r->setCheckState(0, r == sel ? Qt::Checked : Qt::Unchecked);
    });
    connect(ZTlv_Models, &QTreeWidget::itemChanged, this, [this] { ZTlv_ModelsItemChecked(); });
}

// Shows an information message, then returns focus to the given widget unless it is null or
// disabled. fail differs only in its title.
void TfrmCreateVM::tip(const QString& text, QWidget* focus)
{
    platform::showMessage(this, QStringLiteral("提示"), text, platform::MsgIcon::Information);
    if (focus && focus->isEnabled())
        focus->setFocus();
}

void TfrmCreateVM::fail(const QString& text, QWidget* focus)
{
    platform::showMessage(this, QStringLiteral("错误"), text, platform::MsgIcon::Information);
    if (focus && focus->isEnabled())
        focus->setFocus();
}

// Only a show the program asks for resets the wizard. A spontaneous show from the window system,
// such as restoring a minimised window, keeps what the user entered.
void TfrmCreateVM::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    if (e->spontaneous())
        return;
    FormShow();
}

// Signals are blocked so that clearing the rows does not run the selection and itemChanged
// handlers against a half-emptied list.
void TfrmCreateVM::clearModels()
{
    QSignalBlocker block(ZTlv_Models);
    ZTlv_Models->clear();
}

// Resets the wizard to the home page with an empty template list, empty names, no OS choice, and
// default memory and disk values. The capability is asked for again on every show.
void TfrmCreateVM::FormShow()
{
    clearModels();
    cbxOSType->setCurrentIndex(-1);
    cbxOSType_sub->setCurrentIndex(-1);
    pcHome->setCurrentWidget(tsHome);
    pcModelInput->setCurrentIndex(0);
    pcSelfDefine->setCurrentIndex(0);
    edtISOPath->clear();
    edtVMName->clear();
    edtName->clear();
    BtnBefore->setEnabled(false);
    BtnNext->setEnabled(rb_ModelImport->isChecked() || rb_ISO->isChecked());
    UpdateStepInfo();

    // The bar's range follows the host total, e.g. a 16384 MB host gives 4..16384 with ticks every
    // 1024.
    const int maximum = MemBarMaximum(iMemTotalSize);
    {
        // Blocked so that setting the value does not run tbMemSizeChange; the edit is set directly
        // below.
        QSignalBlocker block(tbMemSize);
        tbMemSize->setRange(4, maximum);
        tbMemSize->setTickInterval(MemBarTickSpacing(iMemTotalSize));
        tbMemSize->setValue(2048);
    }
    lblMaxMemSize->setText(QString::number(maximum) + QStringLiteral("MB"));
    edtMemSize->setText(QStringLiteral("2048"));
    edtHDSize->setText(QStringLiteral("100"));

    // After the window is up, so that the user sees it while the server answers.
    QMetaObject::invokeMethod(this, [self = QPointer(this)] {
        // Skips the check if the dialog was destroyed or hidden before the queued call ran.
        if (self && self->isVisible())
            self->CheckCanCreate();
    }, Qt::QueuedConnection);
}

// Asks the server whether a machine may be created, and where. Until this succeeds, canCreated
// stays false and the template list stays disabled, so every Next click only repeats the stored
// error. On success it takes vmsip and the host's CPU count and memory, which bound the template
// step's spin boxes.
void TfrmCreateVM::CheckCanCreate()
{
    QPointer<TfrmCreateVM> self(this);
    SetSheetEnabled(tsModel1, false);
    canCreated = false;
    TVoltariServices& s = ctx_.services();
    const auto reply = s.Call(QStringLiteral("cancreatevm"), PostValues({{QStringLiteral("sessionid"), s.SessionId()}}));
    // Checked after the call so that a dialog destroyed while the call ran is not touched.
    if (!self)
        return;
    if (!reply) {
        // A missing reply closes the wizard with result 2, the same as Exit.
        done(2);
        return;
    }
    if (!ReplyOk(reply)) {
        // Kept so that BtnNextClick can repeat the server's reason on every click.
        CAN_NOT_CREATE_VM_MESSAGE = ReplyErrorDesc(reply);
        platform::showMessage(this, QStringLiteral("错误"), QStringLiteral("出现错误:") + CAN_NOT_CREATE_VM_MESSAGE,
                              platform::MsgIcon::Information);
        return;
    }
    const QJsonObject data = reply->value(QStringLiteral("data")).toObject();
    vmsip = JsonTextOf(data, "vmsip");
    const QJsonObject host = data.value(QStringLiteral("hostDetails")).toObject();
    // The host's CPU count is the length of its cpus array, capped at 1024. Eight entries give a
    // range of 1..8, and a missing array still allows 1.
    const int cpus = int(qMin<qsizetype>(host.value(QStringLiteral("cpus")).toArray().size(), 1024));
    qint64 memorySize = 0;
    JsonInteger(host.value(QStringLiteral("memorySize")), memorySize);
    // Clamped into int range. A missing or non-integer memorySize leaves 0, so seMem's range
    // becomes 128..128 and the value 2048 set below is clamped to 128.
    capabilityMemorySize_ = int(qBound<qint64>(qint64(0), memorySize, qint64(std::numeric_limits<int>::max())));
    seCPU->setRange(1, qMax(1, cpus));
    seCPU->setValue(1);
    seCPU->setToolTip(QStringLiteral("最大允许设置 ") + QString::number(seCPU->maximum()) + QStringLiteral(" 个处理器"));
    seMem->setRange(128, qMax(128, capabilityMemorySize_));
    seMem->setValue(2048);
    seMem->setToolTip(QStringLiteral("最大允许设置 ") + QString::number(seMem->maximum()) + QStringLiteral(" MB 内存"));
    SetSheetEnabled(tsModel1, true);
    // Delete stays off until exactly one template is checked (see ZTlv_ModelsItemChecked).
    btnDel->setEnabled(false);
    canCreated = true;
}

// Only direct children change. Here that covers every widget created with the sheet as parent,
// including those placed through nested layouts.
void TfrmCreateVM::SetSheetEnabled(QWidget* sheet, bool enabled)
{
    for (QWidget* w : sheet->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        w->setEnabled(enabled);
}

// Writes the step banner and the Next caption. Inside a branch it shows the step count and the
// current step, and on the second page Next reads as save. On the home page it shows only the step
// count of the branch whose radio button is checked.
void TfrmCreateVM::UpdateStepInfo()
{
    QString text;
    bool last = false;
    if (pcHome->currentWidget() == tsModelInput || pcHome->currentWidget() == tsSelfDefine) {
        const QStackedWidget* inner = pcHome->currentWidget() == tsModelInput ? pcModelInput : pcSelfDefine;
        text = QStringLiteral("共%1步，第%2步").arg(inner->count()).arg(inner->currentIndex() + 1);
        last = inner->currentIndex() == 1;
    } else if (rb_ModelImport->isChecked()) {
        text = QStringLiteral("共%1步").arg(pcModelInput->count());
    } else if (rb_ISO->isChecked()) {
        text = QStringLiteral("共%1步").arg(pcSelfDefine->count());
    } else {
        text = QStringLiteral("请选择创建方式");
    }
    Panel1->setText(text);
    BtnNext->setText(last ? QStringLiteral("保存") : QStringLiteral("下一步"));
}

// Goes back one step: from a branch's second page to its first, or from a first page to home. Next
// is enabled on every back step, except that going back to the template list recomputes it from
// the checked rows.
void TfrmCreateVM::BtnBeforeClick()
{
    BtnNext->setEnabled(true);
    if (pcHome->currentWidget() == tsHome) {
        BtnBefore->setEnabled(false);
        return;
    }
    QStackedWidget* inner = pcHome->currentWidget() == tsModelInput ? pcModelInput : pcSelfDefine;
    if (inner->currentIndex() == 0) {
        pcHome->setCurrentWidget(tsHome);
        BtnBefore->setEnabled(false);
    } else {
        inner->setCurrentIndex(0);
        if (inner == pcModelInput)
            ZTlv_ModelsItemChecked();
    }
    UpdateStepInfo();
}

void TfrmCreateVM::btncloseClick()
{
    done(2);
}

// On the home page, Next follows whether a creation method is chosen; the banner always follows
// the new choice.
void TfrmCreateVM::rb_ModelImportClick()
{
    if (pcHome->currentWidget() == tsHome)
        BtnNext->setEnabled(rb_ModelImport->isChecked() || rb_ISO->isChecked());
    UpdateStepInfo();
}

// Advances according to the current page; without a successful capability check nothing moves and
// the stored error is shown. In the template branch, home loads the list, the list step copies the
// single checked template into the form, and the form step creates. In the ISO branch, home loads
// OS types, the first step checks name and OS, and the second saves.
void TfrmCreateVM::BtnNextClick()
{
    if (!canCreated) {
        platform::showMessage(this, QStringLiteral("错误"), QStringLiteral("出现错误:") + CAN_NOT_CREATE_VM_MESSAGE,
                              platform::MsgIcon::Information);
        return;
    }
    BtnBefore->setEnabled(true);
    QWidget* home = pcHome->currentWidget();
    if (home == tsHome && rb_ModelImport->isChecked()) {
        pcHome->setCurrentWidget(tsModelInput);
        pcModelInput->setCurrentIndex(0);
        UpdateStepInfo();
        // Next stays off until exactly one template is checked; LoadModels re-evaluates this
        // through ZTlv_ModelsItemChecked.
        BtnNext->setEnabled(false);
        LoadModels(vmsip);
        UpdateStepInfo();
    } else if (home == tsHome && rb_ISO->isChecked()) {
        EnterIsoBranch();
    } else if (home == tsModelInput && pcModelInput->currentIndex() == 0) {
        if (TakeSelectedModel()) {
            pcModelInput->setCurrentIndex(1);
            BtnNext->setEnabled(true);
            edtName->selectAll();
            edtName->setFocus();
            UpdateStepInfo();
        }
    } else if (home == tsModelInput) {
        // The full name rules are applied here; CreateFromModel checks again only for emptiness.
        if (!ValidateVMName(edtName->text().trimmed())) {
            edtName->setFocus();
            return;
        }
        QPointer<TfrmCreateVM> self(this);
        // Both buttons are off while creating, so a creation cannot be started twice; Back's
        // earlier state is restored afterwards.
        const bool before = BtnBefore->isEnabled();
        BtnBefore->setEnabled(false);
        BtnNext->setEnabled(false);
        {
            CaptionDuring caption(this, QStringLiteral("保存中..."));
            CreateFromModel();
        }
        if (!self)
            return;
        BtnBefore->setEnabled(before);
        UpdateStepInfo();
    } else if (home == tsSelfDefine && pcSelfDefine->currentIndex() == 0) {
        if (!ValidateVMName(edtVMName->text().trimmed())) {
            edtVMName->setFocus();
            return;
        }
        if (cbxOSType->currentIndex() < 0) {
            tip(QStringLiteral("请选择操作系统类型！"), cbxOSType);
            return;
        }
        const TOSType* version = chosenVersion();
        if (!version) {
            tip(QStringLiteral("请选择操作系统版本！"), cbxOSType_sub);
            return;
        }
        // Proposes memory from the chosen version: 4096 MB for 64-bit and 2048 MB otherwise.
        // edtMemSizeExit then moves the slider to match.
        edtMemSize->setText(version->is64Bit ? QStringLiteral("4096") : QStringLiteral("2048"));
        edtMemSizeExit();
        pcSelfDefine->setCurrentIndex(1);
        UpdateStepInfo();
    } else if (home == tsSelfDefine) {
        SaveFromISO();
    }
}

// Opens the ISO branch's first page. It loads the OS list only when none is cached and the server
// address is known, then fills the family combo and picks a default family and version. The OS
// sheet and both buttons are disabled while loading and restored afterwards.
void TfrmCreateVM::EnterIsoBranch()
{
    QPointer<TfrmCreateVM> self(this);
    pcHome->setCurrentWidget(tsSelfDefine);
    pcSelfDefine->setCurrentIndex(0);
    SetSheetEnabled(tsOS, false);
    const bool beforeOn = BtnBefore->isEnabled();
    const bool nextOn = BtnNext->isEnabled();
    BtnBefore->setEnabled(false);
    BtnNext->setEnabled(false);
    {
        CaptionDuring caption(this, QStringLiteral("获取操作系统版本中..."));
        if (arrOSTypes.isEmpty() && !vmsip.trimmed().isEmpty())
            LoadOSTypes(vmsip);
        if (!self)
            return;
    }
    BtnBefore->setEnabled(beforeOn);
    BtnNext->setEnabled(nextOn);
    // Adds one family entry per distinct familyDescription, carrying the index of the first OS
    // type with it. findText keeps a later entry into the ISO branch from adding duplicates.
    for (qsizetype i = 0; i < arrOSTypes.size(); ++i)
        if (cbxOSType->findText(arrOSTypes[i].familyDescription, Qt::MatchExactly) < 0)
            cbxOSType->addItem(arrOSTypes[i].familyDescription, int(i));
    // Preselects this family when present; otherwise index -1 leaves no family, and
    // cbxOSTypeSelect clears the versions.
    cbxOSType->setCurrentIndex(cbxOSType->findText(QStringLiteral("Microsoft Windows"), Qt::MatchExactly));
    cbxOSTypeSelect();
    // Preselects this version when present, else the family's first version.
    const int win7 = cbxOSType_sub->findText(QStringLiteral("Windows 7 (32 bit)"), Qt::MatchExactly);
    if (win7 >= 0)
        cbxOSType_sub->setCurrentIndex(win7);
    else if (cbxOSType_sub->count() > 0)
        cbxOSType_sub->setCurrentIndex(0);
    SetSheetEnabled(tsOS, true);
    edtVMName->selectAll();
    edtVMName->setFocus();
    UpdateStepInfo();
}

// Returns a pointer into arrOSTypes for the chosen version, or null when none is chosen or the
// stored index is out of range. The pointer is valid only until arrOSTypes is replaced.
const TOSType* TfrmCreateVM::chosenVersion() const
{
    if (cbxOSType_sub->currentIndex() < 0)
        return nullptr;
    const int i = cbxOSType_sub->currentData().toInt();
    return i >= 0 && i < arrOSTypes.size() ? &arrOSTypes[i] : nullptr;
}

// Lists every OS type sharing the chosen family's familyId, deduplicated by description, each
// carrying its index in arrOSTypes. For example, family data 5 takes arrOSTypes[5].familyId, adds
// all entries with that id, then selects the first.
void TfrmCreateVM::cbxOSTypeSelect()
{
    cbxOSType_sub->clear();
    if (cbxOSType->currentIndex() < 0)
        return;
    const int fi = cbxOSType->currentData().toInt();
    if (fi < 0 || fi >= arrOSTypes.size())
        return;
    const QString familyId = arrOSTypes[fi].familyId;
    for (qsizetype i = 0; i < arrOSTypes.size(); ++i)
        if (arrOSTypes[i].familyId == familyId
            && cbxOSType_sub->findText(arrOSTypes[i].description, Qt::MatchExactly) < 0)
            cbxOSType_sub->addItem(arrOSTypes[i].description, int(i));
    if (cbxOSType_sub->count() > 0)
        cbxOSType_sub->setCurrentIndex(0);
}

// Replaces arrOSTypes only on a successful reply. On failure the previous list is kept, so an
// empty cache is asked for again on the next entry into the ISO branch.
bool TfrmCreateVM::LoadOSTypes(const QString& host)
{
    TVoltariServices& s = ctx_.services();
    const auto reply = s.Call(QStringLiteral("GetOStype"),
                              PostValues({{QStringLiteral("sessionid"), s.SessionId()}, {QStringLiteral("vmsip"), host}}));
    if (!ReplyOk(reply))
        return false;
    arrOSTypes = OSTypesFromData(reply->value(QStringLiteral("data")));
    return true;
}

// Replaces the template list with the server's templates for host, one row each with name, OS, CPU
// count and memory, and returns whether any came back.
bool TfrmCreateVM::LoadModels(const QString& host)
{
    QPointer<TfrmCreateVM> self(this);
    const TArrComputerInfo models = GetOVAInformation(ctx_.services(), host);
    if (!self)
        return false;
    // Repaints and signals are off while rows are added, so itemChanged does not fire for each
    // row; one ZTlv_ModelsItemChecked call afterwards sets the buttons.
    ZTlv_Models->setUpdatesEnabled(false);
    {
        QSignalBlocker block(ZTlv_Models);
        ZTlv_Models->clear();
        for (const TComputerInfo& c : models) {
            QTreeWidgetItem* row = ZTlv_Models->AddItem(c.Name, {c.OS, c.CPU, c.Memory});
            row->setData(0, RowDataRole, QStringList{QStringLiteral("ovaPath=") + c.ovaPath});
        }
    }
    ZTlv_Models->setUpdatesEnabled(true);
    ZTlv_ModelsItemChecked();
    return !models.isEmpty();
}

// Delete needs exactly one checked template and a successful capability check. Next follows the
// checked count only on the template list step.
void TfrmCreateVM::ZTlv_ModelsItemChecked()
{
    const bool one = ZTlv_Models->checkedRows().size() == 1;
    btnDel->setEnabled(one && canCreated);
    if (pcHome->currentWidget() == tsModelInput && pcModelInput->currentIndex() == 0)
        BtnNext->setEnabled(one);
}

// After confirmation, deletes the first checked template on the server and reloads the list. A row
// with a blank ovaPath only reloads. A failing reply stops here only when it carries error text;
// otherwise the list is reloaded anyway.
void TfrmCreateVM::btnDelClick()
{
    const QList<QTreeWidgetItem*> checked = ZTlv_Models->checkedRows();
    if (checked.isEmpty())
        return;
    const QString caption = checked.first()->text(0);
    const QString ova = platform::value(checked.first()->data(0, RowDataRole).toStringList(), QStringLiteral("ovaPath"));
    if (!platform::askYesNo(this, QStringLiteral("询问"), QStringLiteral("确定删除模板") + caption + QStringLiteral("吗？")))
        return;
    QPointer<TfrmCreateVM> self(this);
    if (!ova.trimmed().isEmpty()) {
        const auto reply = ctx_.services().Call(QStringLiteral("OVADelete"),
                                                PostValues({{QStringLiteral("sessionid"), ctx_.services().SessionId()},
                                                            {QStringLiteral("vmsip"), vmsip},
                                                            {QStringLiteral("OVApath"), ova}}));
        if (!self)
            return;
        if (reply && !ReplyOk(reply) && !ReplyErrorDesc(reply).trimmed().isEmpty()) {
            platform::showMessage(this, QStringLiteral("错误"), QStringLiteral("出现错误:") + ReplyErrorDesc(reply),
                                  platform::MsgIcon::Information);
            return;
        }
    }
    LoadModels(vmsip);
}

// Copies the single checked template into the form step: name, OS, CPU count and memory. Unless
// exactly one row is checked and its memory column parses, it shows a message and stays on the
// list.
bool TfrmCreateVM::TakeSelectedModel()
{
    const QList<QTreeWidgetItem*> checked = ZTlv_Models->checkedRows();
    if (checked.size() != 1) {
        tip(QStringLiteral("请选择一个模板！"));
        return false;
    }
    QTreeWidgetItem* row = checked.first();
    const std::optional<int> mem = TemplateMemoryMB(row->text(3));
    if (!mem) {
        // The template's figure is unusable: say so and stay on this step.
        fail(QStringLiteral("模板的内存大小不对：") + row->text(3));
        return false;
    }
    edtName->setText(row->text(0));
    edtOSType->setText(row->text(1));
    // A non-numeric CPU column gives 0, which the spin box raises to its minimum of 1; values
    // above the host's CPU count are lowered to it.
    seCPU->setValue(row->text(2).trimmed().toInt());
    // seMem clamps this to the range set from host memory, e.g. 8192 on a 4096 MB host shows 4096.
    seMem->setValue(*mem);
    return true;
}

// Sends the create request for the checked template with the form's name, CPU count and memory and
// a fixed 100 GB disk. It then runs a progress dialog on the token the reply returns.
void TfrmCreateVM::CreateFromModel()
{
    const QString name = edtName->text().trimmed();
    if (name.isEmpty()) {
        tip(QStringLiteral("计算机名不能为空！"), edtName);
        return;
    }
    const QList<QTreeWidgetItem*> checked = ZTlv_Models->checkedRows();
    if (checked.isEmpty())
        return;
    const QString ova = platform::value(checked.first()->data(0, RowDataRole).toStringList(), QStringLiteral("ovaPath"));
    QPointer<TfrmCreateVM> self(this);
    SetSheetEnabled(tsModel2, false);
    const QString cpu = QString::number(seCPU->value());
    const QString mem = QString::number(seMem->value());
    // The session goes first: the server creates machines for the administrator only.
    const auto reply = ctx_.services().Call(QStringLiteral("createvm"),
                                            PostValues({{QStringLiteral("sessionid"), ctx_.services().SessionId()},
                                                        {QStringLiteral("vmsip"), vmsip},
                                                        {QStringLiteral("name"), name},
                                                        {QStringLiteral("OVApath"), ova},
                                                        {QStringLiteral("cpu"), cpu},
                                                        {QStringLiteral("mem"), mem},
                                                        {QStringLiteral("disksize"), QStringLiteral("100")}}));
    if (!self)
        return;
    // A missing reply re-enables the form and stays on this step so the user can retry.
    if (!reply) {
        SetSheetEnabled(tsModel2, true);
        edtName->setFocus();
        return;
    }
    const QString token = JsonTextOf(reply->value(QStringLiteral("data")).toObject(), "progress");
    std::unique_ptr<TfmVboxProgress> own;
    // Uses the shared progress dialog while it still exists; otherwise it uses a private one,
    // parented here and freed on return.
    TfmVboxProgress* dlg = progress_.data();
    if (!dlg) {
        own = std::make_unique<TfmVboxProgress>(ctx_, this);
        dlg = own.get();
    }
    dlg->opt = QStringLiteral("createvm");
    dlg->progress = token;
    dlg->vmname = name;
    dlg->vmsip = vmsip;
    // These repeat the cpu, mem, disksize and OVApath values the request carried.
    dlg->ExtraParams = QStringList{QStringLiteral("cpu=") + cpu, QStringLiteral("mem=") + mem,
                                   QStringLiteral("disksize=100"), QStringLiteral("OVApath=") + ova};
    dlg->Start();
    dlg->exec();
    if (!self)
        return;
    SetSheetEnabled(tsModel2, true);
    // Done or cancelled: one machine per run, the wizard ends.
    done(1);
}

// Shows VMNameProblem's message when there is one and returns whether the name passed.
bool TfrmCreateVM::ValidateVMName(const QString& name)
{
    const QString problem = VMNameProblem(name);
    if (problem.isEmpty())
        return true;
    tip(problem);
    return false;
}

// Gathers the ISO form into an IsoInput and checks it; when it passes, the machine is created on
// vmsip. A failing check shows its message and focuses the field at fault when that field is on
// this page.
void TfrmCreateVM::SaveFromISO()
{
    if (vmsip.trimmed().isEmpty()) {
        fail(QStringLiteral("错误：没有取得服务器地址，无法创建计算机！"));
        return;
    }
    const TOSType* version = chosenVersion();
    IsoInput in;
    // What the edit shows is what is checked and sent.
    in.memPosition = typedMemSize().value_or(tbMemSize->value());
    // The host's total as the main window knows it, else as the capability check reported it.
    in.iMemTotalSize = iMemTotalSize > 0 ? iMemTotalSize : capabilityMemorySize_;
    in.name = edtVMName->text().trimmed();
    in.familyChosen = cbxOSType->currentIndex() >= 0;
    in.versionChosen = version != nullptr;
    in.recommendedRAM = version ? version->recommendedRAM : 0;
    in.recommendedHDD = version ? version->recommendedHDD : 0;
    in.hdText = edtHDSize->text();
    in.isoPath = edtISOPath->text().trimmed();
    const IsoProblem p = CheckIsoInput(in);
    if (p.field != IsoProblem::None) {
        QWidget* focus = nullptr;
        switch (p.field) {
        case IsoProblem::Memory: focus = edtMemSize; break;
        case IsoProblem::Disk: focus = edtHDSize; break;
        case IsoProblem::Iso: focus = btnBrowserDVDPath; break;
        default: break;   // on the first step: the user goes back to it
        }
        fail(p.message, focus);
        return;
    }
    QPointer<TfrmCreateVM> self(this);
    BtnNext->setText(QStringLiteral("保存中..."));
    const bool before = BtnBefore->isEnabled();
    BtnBefore->setEnabled(false);
    BtnNext->setEnabled(false);
    bool created = false;
    {
        CaptionDuring caption(this, QStringLiteral("创建机器中..."));
        // version is non-null here, because CheckIsoInput stops with Version when no version is
        // chosen.
        created = CreateFromISO(vmsip, in.name, DiskSizeGB(in.hdText), in.isoPath, version->id, in.memPosition);
        if (!self)
            return;
    }
    // On failure the wizard stays on this page with its buttons restored; on success it tells the
    // user and closes with result 1.
    BtnNext->setText(QStringLiteral("保存"));
    BtnNext->setEnabled(true);
    BtnBefore->setEnabled(before);
    if (created) {
        tip(QStringLiteral("创建成功！"));
        if (self)
            done(1);
    }
}

// Sends a single creation request with memory in MB and disk in GB, and returns ReplyOk of the
// reply.
bool TfrmCreateVM::CreateFromISO(const QString& host, const QString& name, int diskSize, const QString& isoPath,
                                 const QString& osTypeId, int mem)
{
    TVoltariServices& s = ctx_.services();
    const auto reply = s.Call(QStringLiteral("ISOCreateMachine"),
                              PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                          {QStringLiteral("vmsip"), host},
                                          {QStringLiteral("name"), name},
                                          {QStringLiteral("mem"), QString::number(mem)},
                                          {QStringLiteral("OStype"), osTypeId},
                                          {QStringLiteral("DVDpath"), isoPath},
                                          {QStringLiteral("hdsize"), QString::number(diskSize)}}));
    return ReplyOk(reply);
}

// Mirrors the slider into the edit and its tooltip. Setting the text does not raise
// editingFinished, so this does not loop back into edtMemSizeExit.
void TfrmCreateVM::tbMemSizeChange()
{
    const QString v = QString::number(tbMemSize->value());
    edtMemSize->setText(v);
    tbMemSize->setToolTip(v);
}

// Moves the slider to the typed number when the edit is left. Text that is not a number sets the
// slider to 4 and the edit to "4"; an in-range value such as 3000 moves the slider, and
// tbMemSizeChange rewrites the edit.
void TfrmCreateVM::edtMemSizeExit()
{
    const std::optional<int> typed = typedMemSize();
    if (typed && (*typed < tbMemSize->minimum() || *typed > tbMemSize->maximum())) {
        // The bar keeps its range, but the edit keeps the number typed: a
        // value beyond the host's memory is refused on saving, never quietly
        // turned into the bar's end.
        QSignalBlocker block(tbMemSize);
        // QSlider clamps this to its range, so the bar shows its end while the edit keeps the
        // number, e.g. 20000 on a 4..16384 bar.
        tbMemSize->setValue(*typed);
        tbMemSize->setToolTip(QString::number(tbMemSize->value()));
        return;
    }
    tbMemSize->setValue(typed ? *typed : 4);
    // Also called directly, because setValue emits nothing when the value does not change.
    tbMemSizeChange();
}

// Returns the edit's trimmed text as an integer, or nullopt when it is not one; signed values such
// as "-5" pass.
std::optional<int> TfrmCreateVM::typedMemSize() const
{
    bool ok = false;
    const int n = edtMemSize->text().trimmed().toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

// Lets the user pick the ISO file from vmsip's file tree. A cancelled pick or a blank path leaves
// edtISOPath unchanged, and nothing is set if the dialog went away meanwhile.
void TfrmCreateVM::btnBrowserDVDPathClick()
{
    QPointer<TfrmCreateVM> self(this);
    const auto choice = TfrmDirectoryTreeSelector::Choose(ctx_, vmsip, DirectoryFilter::AnyFile,
                                                          QStringLiteral("请选择镜像文件"), {}, this);
    if (self && choice && !choice->path.trimmed().isEmpty())
        edtISOPath->setText(choice->path);
}
