/*
 * Shows and changes the one host folder shared with a virtual machine, through three server calls:
 * "FileShareGet" reads it, "FileShare" sets it and "FileShareRemove" clears it. ShowFor stores the
 * machine's id and host and then runs the dialog modally. Each program-requested showing clears
 * the field and queues Refresh, so the read happens after the window is up. The add and remove
 * handlers disable their own button while they work. After each picker or server call they check a
 * QPointer and stop at once if the dialog was destroyed meanwhile.
 */
#include "cumulodesk/SharedFloderSettings.h"

#include "common/VoltariServices.h"
#include "cumulodesk/DialogSupport.h"
#include "cumulodesk/DirectoryTreeSelector.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>


TfrmSharedFloderSettings::TfrmSharedFloderSettings(ConsoleContext& ctx, QWidget* parent)
    : QDialog(parent), ctx_(ctx)
{
    setObjectName(QStringLiteral("frmSharedFloderSettings"));
    setModal(true);
    resize(460, 170);

    pcShare = new QTabWidget(this);
    pcShare->setObjectName(QStringLiteral("pcShare"));
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("tsShare"));
    pcShare->addTab(page, QStringLiteral("共享目录设置"));

    LE_vmsfloc = new QLineEdit(page);
    LE_vmsfloc->setObjectName(QStringLiteral("LE_vmsfloc"));
    LE_vmsfloc->setReadOnly(true);
    spAdd = new QPushButton(QStringLiteral("..."), page);
    spAdd->setObjectName(QStringLiteral("spAdd"));
    spRemove = new QPushButton(QStringLiteral("移除"), page);
    spRemove->setObjectName(QStringLiteral("spRemove"));
    // With auto-default off, a focused button does not become the dialog's default, so Enter does
    // not start a pick or a removal.
    for (QPushButton* b : {spAdd, spRemove})
        b->setAutoDefault(false);
    spAdd->setFixedWidth(32);

    auto* label = new QLabel(QStringLiteral("共享目录"), page);
    auto* row = new QHBoxLayout;
    row->addWidget(LE_vmsfloc, 1);
    row->addWidget(spAdd);
    row->addWidget(spRemove);
    auto* pageBox = new QVBoxLayout(page);
    pageBox->addWidget(label);
    pageBox->addLayout(row);
    pageBox->addStretch();

    btnClose = new QPushButton(QStringLiteral("关闭"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setAutoDefault(false);
    auto* box = new QVBoxLayout(this);
    box->addWidget(pcShare);
    box->addWidget(btnClose, 0, Qt::AlignRight);

    connect(spAdd, &QPushButton::clicked, this, &TfrmSharedFloderSettings::spAddClick);
    connect(spRemove, &QPushButton::clicked, this, &TfrmSharedFloderSettings::spRemoveClick);
    connect(btnClose, &QPushButton::clicked, this, &TfrmSharedFloderSettings::btnCloseClick);
}

// Must be called before each showing, because vmname and vmsip feed the later server calls; the
// result is exec's, 2 when closed through btnClose.
int TfrmSharedFloderSettings::ShowFor(const Machine& m)
{
    setWindowTitle(QLatin1Char('[') + m.name + QStringLiteral("]共享目录设置"));
    vmname = m.id;
    vmsip = m.vmsip;
    return exec();
}

void TfrmSharedFloderSettings::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Spontaneous show events come from the window system, for example on restore after
    // minimizing; only a show requested by the program reloads the share.
    if (e->spontaneous())
        return;
    LE_vmsfloc->clear();
    spRemove->setEnabled(false);
    // Once the window is up, so that the user sees "刷新中..." while it reads.
    QMetaObject::invokeMethod(this, [self = QPointer(this)] {
        if (self)
            self->Refresh();
    }, Qt::QueuedConnection);
}

void TfrmSharedFloderSettings::Refresh()
{
    // Guards the widget accesses that follow the server call, since that call may return to a
    // dialog that no longer exists.
    QPointer<TfrmSharedFloderSettings> self(this);
    spRemove->setEnabled(false);
    {
        CaptionDuring caption(this, QStringLiteral("刷新中..."));
        LE_vmsfloc->clear();
        TVoltariServices& s = ctx_.services();
        const auto reply = s.Call(QStringLiteral("FileShareGet"),
                                  PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                              {QStringLiteral("vmsip"), s.Host()},
                                              {QStringLiteral("vmname"), vmname}}));
        if (!self)
            return;
        // On a failed reply the field stays empty, as cleared above; the share's host path sits
        // under data.hostPath.
        if (ReplyOk(reply))
            LE_vmsfloc->setText(reply->value(QStringLiteral("data")).toObject().value(QStringLiteral("hostPath")).toString());
    }
    // Re-enabled after any read that returned to a live dialog, whether or not the server reported
    // a share.
    spRemove->setEnabled(true);
}

bool TfrmSharedFloderSettings::ShareFolder(const QString& path, const QString& name)
{
    TVoltariServices& s = ctx_.services();
    const auto reply = s.Call(QStringLiteral("FileShare"),
                              PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                          {QStringLiteral("vmsip"), vmsip},
                                          {QStringLiteral("vmname"), vmname},
                                          {QStringLiteral("filepath"), path},
                                          {QStringLiteral("name"), name}}));
    return ReplyOk(reply);
}

void TfrmSharedFloderSettings::spAddClick()
{
    QPointer<TfrmSharedFloderSettings> self(this);
    // Disabled for the whole pick and send so a second click cannot open another picker;
    // re-enabled at the end unless the dialog is gone.
    spAdd->setEnabled(false);
    const auto choice = TfrmDirectoryTreeSelector::Choose(ctx_, vmsip, DirectoryFilter::Folder, {}, {}, this);
    if (!self)
        return;
    // A cancelled picker or an all-blank path leaves the share untouched.
    if (choice && !choice->path.trimmed().isEmpty()) {
        CaptionDuring caption(this, QStringLiteral("设置中..."));
        const QString path = choice->path.trimmed();
        const bool ok = ShareFolder(path, choice->name);
        if (!self)
            return;
        // The field shows the trimmed path only once the server accepted it.
        if (ok)
            LE_vmsfloc->setText(path);
    }
    spAdd->setEnabled(true);
}

void TfrmSharedFloderSettings::spRemoveClick()
{
    QPointer<TfrmSharedFloderSettings> self(this);
    spRemove->setEnabled(false);
    bool removed = false;
    {
        CaptionDuring caption(this, QStringLiteral("移除中..."));
        TVoltariServices& s = ctx_.services();
        removed = ReplyOk(s.Call(QStringLiteral("FileShareRemove"),
                                 PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                             {QStringLiteral("vmsip"), s.Host()},
                                             {QStringLiteral("vmname"), vmname}})));
        if (!self)
            return;
    }
    // After a successful removal the share is read back instead of the field being cleared
    // directly; Refresh also re-enables spRemove.
    if (removed)
        Refresh();
    // Refresh may find the dialog destroyed and return early, so the pointer is checked again
    // here.
    if (self)
        spRemove->setEnabled(true);
}

void TfrmSharedFloderSettings::btnCloseClick()
{
    // 2 is what exec and ShowFor return, distinct from QDialog::Accepted (1) and Rejected (0).
    done(2);
}
