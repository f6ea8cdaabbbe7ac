/*
 * Reads and sets the server-wide default folder for new virtual machines. The constructor derives
 * vmsip from the login server string with ServerHost, then at once asks the server for the current
 * folder with "InfoVMpath". SpeedButton1 opens a folder picker on that server and sends the choice
 * with "SetVMpath". The field is updated only when the server replies with error "0".
 */
#include "cumulodesk/SystemSetUnit.h"

#include "common/VoltariServices.h"
#include "cumulodesk/DirectoryTreeSelector.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

QString ServerHost(const QString& server)
{
    // "host:port" without the port; a bracketed IPv6 address keeps its brackets.
    const int colon = server.lastIndexOf(QLatin1Char(':'));
    // Plain host:port means exactly one colon and no ']' before it, e.g. "vms:8080" gives "vms"; a
    // bare IPv6 address such as "fe80::1" has more colons and falls through unchanged.
    if (colon > 0 && server.indexOf(QLatin1Char(']')) < colon && server.count(QLatin1Char(':')) == 1)
        return server.left(colon);
    // Bracketed IPv6 with a port, e.g. "[::1]:8080", has its last colon after ']' and gives
    // "[::1]"; "[::1]" alone has its last colon inside the brackets and is returned whole, as is
    // any string whose only colon comes first.
    if (colon > 0 && server.startsWith(QLatin1Char('[')) && server.indexOf(QLatin1Char(']')) < colon)
        return server.left(colon);
    return server;
}

TfrmSystemSetings::TfrmSystemSetings(ConsoleContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx)
{
    setObjectName(QStringLiteral("frmSystemSetings"));
    setWindowTitle(QStringLiteral("系统全局设置"));
    setModal(true);
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    auto* page = new QWidget;
    LE_vmLoc = new QLineEdit(page);
    LE_vmLoc->setObjectName(QStringLiteral("LE_vmLoc"));
    LE_vmLoc->setReadOnly(true);
    SpeedButton1 = new QPushButton(QStringLiteral("..."), page);
    SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
    SpeedButton1->setAutoDefault(false);
    auto* row = new QHBoxLayout;
    row->addWidget(LE_vmLoc, 1);
    row->addWidget(SpeedButton1);
    auto* form = new QFormLayout(page);
    form->setRowWrapPolicy(QFormLayout::WrapAllRows);
    form->addRow(QStringLiteral("默认虚拟机位置"), row);
    PageControl1->addTab(page, QStringLiteral("虚拟机目录"));

    btnClose = new QPushButton(QStringLiteral("关闭"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setAutoDefault(false);
    auto* box = new QVBoxLayout(this);
    box->addWidget(PageControl1, 1);
    box->addWidget(btnClose, 0, Qt::AlignRight);
    connect(SpeedButton1, &QPushButton::clicked, this, &TfrmSystemSetings::SpeedButton1Click);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
    resize(460, 200);
    // vmsip must be set before FormCreate, which sends it as the host to read.
    vmsip = ServerHost(ctx_.server());
    FormCreate();
}

void TfrmSystemSetings::FormCreate()
{
    LE_vmLoc->clear();
    TVoltariServices& s = ctx_.services();
    const auto reply = s.Call(QStringLiteral("InfoVMpath"), PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                                                        {QStringLiteral("vmsip"), vmsip}}));
    // A missing reply or any error other than "0" leaves the field empty.
    if (reply && reply->value(QStringLiteral("error")).toString() == QLatin1String("0"))
        LE_vmLoc->setText(reply->value(QStringLiteral("data")).toObject()
                              .value(QStringLiteral("defaultMachineFolder")).toString());
}

QString TfrmSystemSetings::chooseFolder()
{
    // Folders only; the picker opens at the folder in use and refuses files.
    const auto chosen = TfrmDirectoryTreeSelector::Choose(ctx_, vmsip, DirectoryFilter::Folder, {}, LE_vmLoc->text(), this);
    // Cancel gives an empty string, which SpeedButton1Click treats as no choice.
    return chosen ? chosen->path.trimmed() : QString();
}

void TfrmSystemSetings::SpeedButton1Click()
{
    const QString path = chooseFolder();
    if (!path.isEmpty() && SetDefaultVMPath(path))
        LE_vmLoc->setText(path);
}

bool TfrmSystemSetings::SetDefaultVMPath(const QString& folder)
{
    TVoltariServices& s = ctx_.services();
    const auto reply = s.Call(QStringLiteral("SetVMpath"), PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                                                       {QStringLiteral("vmsip"), vmsip},
                                                                       {QStringLiteral("VMapth"), folder}}));
    return reply && reply->value(QStringLiteral("error")).toString() == QLatin1String("0");
}
