/*
 * One dialog serves two operations, chosen by opt: "createvm" makes a machine from processor,
 * memory, disk and OS choices, and "clonevm" makes one or more copies of a source machine.
 * ShowVMDialog resets the fields for the operation, starts a 1 ms one-shot timer and enters
 * exec(). The timer asks the service "cancreatevm" for vmsip and, when creating, the host's
 * limits, and only then unlocks a create form. OK checks the name and runs copy or create. Each of
 * these calls the service, hands the returned progress token to the shared TfmVboxProgress,
 * refreshes the context and closes. DeleteVM and saveModelAs follow the same request-then-progress
 * path without the dialog.
 */
#include "cumulodesk/VMUnit.h"

#include "common/VoltariServices.h"
#include "cumulodesk/VboxProgressUnit.h"
#include "platform/Error.h"
#include "platform/Prompter.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kLoading = QStringLiteral("正在初始化数据，请稍候 ...");
const QString kNewVM = QStringLiteral("新建计算机");

// The suffix gets a leading space, so "MB" shows as "2048 MB".
QSpinBox* spin(QWidget* parent, const char* name, int min, int max, const QString& suffix = {})
{
    auto* s = new QSpinBox(parent);
    s->setObjectName(QLatin1String(name));
    s->setRange(min, max);
    if (!suffix.isEmpty())
        s->setSuffix(QLatin1Char(' ') + suffix);
    return s;
}

// Both lookups yield empty values when a key is missing, so a reply without data or progress gives
// an empty token.
QString progressToken(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("data")).toObject().value(QStringLiteral("progress")).toString();
}

// The progress dialog run for one operation the server accepted: its result.
int follow(TfmVboxProgress& p)
{
    // Returns exec()'s code, which callers compare with QDialog::Accepted.
    p.ExecuteOnce = false;
    p.Start();
    return p.exec();
}

} // namespace

TfrmVM::TfrmVM(ConsoleContext& ctx, TfmVboxProgress& progress, QWidget* parent)
    : QDialog(parent), ctx_(ctx), progress_(progress)
{
    setObjectName(QStringLiteral("frmVM"));
    setModal(true);
    edtName = new QLineEdit(this);
    edtName->setObjectName(QStringLiteral("edtName"));
    // The * pattern also accepts an empty name; btnOKClick rejects that case.
    edtName->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[A-Za-z0-9._-]*")), edtName));
    cbOSType = new QComboBox(this);
    cbOSType->setObjectName(QStringLiteral("cbOSType"));
    cbOSType->addItems({QStringLiteral("Windows 7（32 位）"), QStringLiteral("Windows 7（64 位）")});
    edtCPU = spin(this, "edtCPU", 1, 100);
    // The upper bound is a ceiling only; in create mode tmExecuteTimer narrows it to the host's
    // memory.
    edtMem = spin(this, "edtMem", 1, 655353, QStringLiteral("MB"));
    edtDiskSize = spin(this, "edtDiskSize", 10, 200, QStringLiteral("GB"));
    edtNewVMCount = spin(this, "edtNewVMCount", 1, 99);

    lblName = new QLabel(QStringLiteral("计算机名："), this);
    lblName->setObjectName(QStringLiteral("lblName"));
    // form_ is kept so setRowVisible can show or hide a row by its field.
    auto* form = form_ = new QFormLayout;
    form->addRow(lblName, edtName);
    form->addRow(QStringLiteral("计算机个数："), edtNewVMCount);
    form->addRow(QStringLiteral("操作系统："), cbOSType);
    form->addRow(QStringLiteral("处理器个数："), edtCPU);
    form->addRow(QStringLiteral("内存大小："), edtMem);
    form->addRow(QStringLiteral("硬盘大小："), edtDiskSize);

    btnOK = new QPushButton(QStringLiteral("确定"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    // Neither button is autoDefault; keyPressEvent handles Enter itself.
    for (QPushButton* b : {btnOK, btnCancel})
        b->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* box = new QVBoxLayout(this);
    box->addLayout(form);
    box->addStretch();
    box->addLayout(buttons);

    tmExecute = new QTimer(this);
    tmExecute->setObjectName(QStringLiteral("tmExecute"));
    tmExecute->setSingleShot(true);
    // A 1 ms single shot makes the service request run inside exec()'s event loop, after the
    // dialog appears with the loading caption.
    tmExecute->setInterval(1);
    connect(tmExecute, &QTimer::timeout, this, &TfrmVM::tmExecuteTimer);
    connect(btnOK, &QPushButton::clicked, this, &TfrmVM::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cbOSType, &QComboBox::currentIndexChanged, this, &TfrmVM::cbOSTypeChange);
}

void TfrmVM::setRowVisible(QWidget* field, bool visible)
{
    form_->setRowVisible(field, visible);
}

void TfrmVM::setFieldsEnabled(bool on)
{
    for (QWidget* w : std::initializer_list<QWidget*>{edtName, cbOSType, edtCPU, edtMem, edtDiskSize, edtNewVMCount})
        w->setEnabled(on);
}

int TfrmVM::ShowVMDialog(const std::optional<Machine>& source, const QString& operation)
{
    const bool isCopy = operation == QLatin1String("clonevm");
    // Clone mode reads vmsip and name from the source, so it cannot run without one.
    if (isCopy && !source)
        throw platform::Error(QStringLiteral("computerProperties is nil"));
    edtName->setPlaceholderText(QStringLiteral("只允许输入数字、字母、\"-\",\"_\",\".\""));
    edtName->setToolTip(edtName->placeholderText());
    opt = operation;
    edtName->clear();
    {
        // The blocker keeps the reset to index 0 from running cbOSTypeChange.
        const QSignalBlocker quiet(cbOSType);
        cbOSType->setCurrentIndex(0);
    }
    edtCPU->setValue(1);
    edtMem->setValue(2048);
    edtDiskSize->setValue(100);
    edtNewVMCount->setValue(1);
    lblName->setText(QStringLiteral("计算机名："));
    setWindowTitle(kLoading);
    btnOK->setEnabled(true);
    btnCancel->setEnabled(true);
    setFieldsEnabled(true);
    // Clone mode shows only the name and count rows; create mode shows every row except the count.
    for (QWidget* w : std::initializer_list<QWidget*>{cbOSType, edtCPU, edtMem, edtDiskSize})
        setRowVisible(w, !isCopy);
    setRowVisible(edtNewVMCount, isCopy);
    if (isCopy) {
        lblName->setText(QStringLiteral("新计算机名："));
        vmsip = source->property(QStringLiteral("vmsip"));
        srcname = source->property(QStringLiteral("name"));
        setWindowTitle(QStringLiteral("复制计算机: ") + srcname);
        resize(360, 184);
    } else {
        vmsip.clear();
        srcname.clear();
        btnOK->setEnabled(false);
        btnCancel->setEnabled(false);
        setFieldsEnabled(false);
        resize(360, 280);
    }
    // The timer is started before exec(), so its timeout is delivered by the dialog's own event
    // loop.
    tmExecute->start();
    return exec();
}

void TfrmVM::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Create mode gets focus in tmExecuteTimer instead, after the fields are enabled.
    if (opt == QLatin1String("clonevm"))
        edtName->setFocus();
}

void TfrmVM::tmExecuteTimer()
{
    tmExecute->stop();
    TVoltariServices& s = ctx_.services();
    const auto reply = s.Call(QStringLiteral("cancreatevm"), PostValues({{QStringLiteral("sessionid"), s.SessionId()}}));
    // Without a reply the dialog closes as rejected; in create mode this is the only way out,
    // since the buttons are still disabled.
    if (!reply) {
        done(QDialog::Rejected);
        return;
    }
    const QJsonObject data = reply->value(QStringLiteral("data")).toObject();
    // This is set in both modes and replaces the vmsip that clone mode took from the source
    // machine.
    vmsip = data.value(QStringLiteral("vmsip")).toString();
    if (opt == QLatin1String("createvm")) {
        const QJsonObject host = data.value(QStringLiteral("hostDetails")).toObject();
        // A host that reports nothing usable still leaves one processor and the smallest memory.
        const int cpus = qBound(1, int(host.value(QStringLiteral("cpus")).toArray().size()), 100);
        // A missing memorySize reads as 0 and becomes 128; 16384 allows up to 16384 MB.
        const int mem = qBound(128, host.value(QStringLiteral("memorySize")).toInt(0), 655353);
        edtCPU->setRange(1, cpus);
        edtCPU->setValue(1);
        edtCPU->setToolTip(QStringLiteral("最大允许设置 %1 个处理器").arg(cpus));
        edtMem->setRange(128, mem);
        // setValue clamps to the new range, so a host with 1024 MB shows 1024.
        edtMem->setValue(2048);
        edtMem->setToolTip(QStringLiteral("最大允许设置 %1 MB 内存").arg(mem));
        btnOK->setEnabled(true);
        btnCancel->setEnabled(true);
        setFieldsEnabled(true);
        setWindowTitle(kNewVM);
    }
    edtName->setFocus();
}

void TfrmVM::cbOSTypeChange(int index)
{
    if (opt != QLatin1String("createvm"))
        return;
    // Index 1 selects 4096 MB and 200 GB and any other index 2048 MB and 100 GB, still clamped to
    // the host's range, e.g. to 3072 when the host reports 3072.
    edtMem->setValue(index == 1 ? 4096 : 2048);
    edtDiskSize->setValue(index == 1 ? 200 : 100);
}

void TfrmVM::keyPressEvent(QKeyEvent* e)
{
    // Both Return keys are consumed here and never reach QDialog's default-button handling.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // Not while loading or submitting.
        if (btnOK->isEnabled())
            btnOKClick();
        return;
    }
    QDialog::keyPressEvent(e);
}

// reject(), Escape, a failed load and a finished copy or create all pass through done, so the
// timer is stopped and the buttons are re-enabled for the next ShowVMDialog.
void TfrmVM::done(int r)
{
    tmExecute->stop();
    btnOK->setEnabled(true);
    btnCancel->setEnabled(true);
    QDialog::done(r);
}

void TfrmVM::backToEditing(const QString& caption)
{
    // Only the caption and fields are restored; btnOKClick re-enables OK after copy or create
    // returns.
    setWindowTitle(caption);
    setFieldsEnabled(true);
    edtName->setFocus();
}

void TfrmVM::btnOKClick()
{
    const QString name = edtName->text().trimmed();
    if (name.isEmpty()) {
        platform::showMessage(this, QStringLiteral("提示"), QStringLiteral("计算机名不能为空！"));
        edtName->setFocus();
        return;
    }
    // OK stays disabled during the blocking calls, so Enter in keyPressEvent cannot submit twice.
    btnOK->setEnabled(false);
    if (opt == QLatin1String("clonevm"))
        copy(name);
    else
        create(name);
    btnOK->setEnabled(true);
}

void TfrmVM::copy(const QString& name)
{
    const QString caption = QStringLiteral("复制计算机: ") + srcname;
    // Only these two are locked because clone mode hides the other rows.
    edtName->setEnabled(false);
    edtNewVMCount->setEnabled(false);
    TVoltariServices& s = ctx_.services();
    const int count = edtNewVMCount->value();
    // The multi-name check runs only for more than one copy; without a reply the user goes back to
    // editing.
    if (count > 1
        && !s.Call(QStringLiteral("checkmultivmname"),
                   PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                               {QStringLiteral("name"), name},
                               {QStringLiteral("newvmcount"), QString::number(count)}}))) {
        backToEditing(caption);
        return;
    }
    for (int k = 1; k <= count; ++k) {
        // With several copies each name gets a two-digit suffix: "web" with 3 gives "web01",
        // "web02", "web03". A single copy keeps the name as typed.
        const QString target = count == 1 ? name : name + QStringLiteral("%1").arg(k, 2, 10, QLatin1Char('0'));
        const auto reply = s.Call(QStringLiteral("clonevm"),
                                  PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                              {QStringLiteral("srchost"), vmsip},
                                              {QStringLiteral("srcname"), srcname},
                                              {QStringLiteral("dstname"), target}}));
        if (!reply) {
            // Copies handed over before stay; the list shows them.
            if (k > 1)
                ctx_.refreshNow();
            backToEditing(caption);
            return;
        }
        setWindowTitle(QStringLiteral("正在复制计算机: ") + srcname);
        const QJsonObject data = reply->value(QStringLiteral("data")).toObject();
        // The progress object is shared, so cpu, mem and disksize left by an earlier create are
        // cleared.
        progress_.ExtraParams.clear();
        progress_.opt = QStringLiteral("clonevm");
        progress_.progress = data.value(QStringLiteral("progress")).toString();
        progress_.srcname = srcname;
        // The target names and hosts come from the reply, not from the request.
        progress_.dstname = data.value(QStringLiteral("dstname")).toString();
        progress_.srchost = data.value(QStringLiteral("srchost")).toString();
        progress_.dsthost = data.value(QStringLiteral("dsthost")).toString();
        // When a copy's progress is not accepted, no further copies start, but the dialog still
        // refreshes and closes as accepted.
        if (follow(progress_) != QDialog::Accepted)
            break;
    }
    ctx_.refreshNow();
    done(QDialog::Accepted);
}

void TfrmVM::create(const QString& name)
{
    setFieldsEnabled(false);
    TVoltariServices& s = ctx_.services();
    const QString cpu = QString::number(edtCPU->value());
    const QString mem = QString::number(edtMem->value());
    const QString disk = QString::number(edtDiskSize->value());
    const auto reply = s.Call(QStringLiteral("createvm"),
                              PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                          {QStringLiteral("vmsip"), vmsip},
                                          {QStringLiteral("name"), name},
                                          {QStringLiteral("ostype"), QString::number(cbOSType->currentIndex())},
                                          {QStringLiteral("cpu"), cpu},
                                          {QStringLiteral("mem"), mem},
                                          {QStringLiteral("disksize"), disk}}));
    if (!reply) {
        backToEditing(kNewVM);
        return;
    }
    setWindowTitle(QStringLiteral("正在创建计算机 ..."));
    // Extra parameters are passed as key=value texts, e.g. "mem=2048".
    progress_.ExtraParams = QStringList{QStringLiteral("cpu=") + cpu, QStringLiteral("mem=") + mem,
                                        QStringLiteral("disksize=") + disk};
    progress_.opt = QStringLiteral("createvm");
    progress_.progress = progressToken(*reply);
    progress_.vmname = name;
    progress_.vmsip = vmsip;
    // The progress result is not checked: the list is refreshed and the dialog closes as accepted
    // either way.
    follow(progress_);
    ctx_.refreshNow();
    done(QDialog::Accepted);
}

// Returns false when the user says no or the service gives no reply, otherwise true. With no
// progress token in the reply, no progress dialog is shown.
bool DeleteVM(ConsoleContext& ctx, TfmVboxProgress& progress, const Machine& m)
{
    if (!platform::askYesNo(ctx.window(), QStringLiteral("询问"),
                            QStringLiteral("你真的要删除计算机: ") + m.name + QStringLiteral(" 吗？")))
        return false;
    TVoltariServices& s = ctx.services();
    const auto reply = s.Call(QStringLiteral("deletevm"), PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                                                      {QStringLiteral("vmsip"), m.vmsip},
                                                                      {QStringLiteral("name"), m.name}}));
    if (!reply)
        return false;
    const QString token = progressToken(*reply);
    if (!token.isEmpty()) {
        progress.ExtraParams.clear();
        progress.opt = QStringLiteral("deletevm");
        progress.progress = token;
        progress.vmname = m.name;
        progress.vmsip = m.vmsip;
        follow(progress);
    }
    ctx.refreshNow();
    return true;
}

// Returns true only when the service accepts the export and its progress dialog ends accepted.
bool saveModelAs(ConsoleContext& ctx, TfmVboxProgress& progress, const QString& aVMsip, const QString& aVMName)
{
    TVoltariServices& s = ctx.services();
    const auto reply = s.Call(QStringLiteral("ExportOVA"), PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                                                       {QStringLiteral("vmsip"), aVMsip},
                                                                       {QStringLiteral("vmname"), aVMName}}));
    if (!reply)
        return false;
    progress.ExtraParams.clear();
    progress.opt = QStringLiteral("ExportOVA");
    progress.progress = progressToken(*reply);
    progress.vmname = aVMName;
    progress.vmsip = aVMsip;
    return follow(progress) == QDialog::Accepted;
}
