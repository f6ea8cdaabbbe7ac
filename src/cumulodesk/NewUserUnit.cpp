/*
 * A dialog for adding a user. Init empties the name and both password fields and refills the
 * computer list. OK checks the name and passwords, then posts "adduser" with the session id,
 * trimmed name and password, and the checked computer ids when there are any. The dialog closes
 * only when that call succeeds.
 */
#include "cumulodesk/NewUserUnit.h"

#include "common/VoltariServices.h"

#include <QLineEdit>

TfrmNewUser::TfrmNewUser(ConsoleContext& ctx, QWidget* parent)
    : TUserDialog(ctx, parent, QStringLiteral("密码："), QStringLiteral("确认密码："))
{
    setObjectName(QStringLiteral("frmNewUser"));
    setWindowTitle(QStringLiteral("添加用户"));
}

void TfrmNewUser::Init()
{
    edtName->clear();
    edtPass->clear();
    edtPassConfirm->clear();
    FillComputers();
    showGrants(true);
}

void TfrmNewUser::showEvent(QShowEvent* e)
{
    TUserDialog::showEvent(e);
    // Focus is set after the base class has shown the dialog, so typing starts in the name field.
    edtName->setFocus();
}

void TfrmNewUser::btnOKClick()
{
    const QString name = edtName->text().trimmed();
    if (name.isEmpty()) {
        refuse(QStringLiteral("用户名不能为空！"), edtName);
        return;
    }
    if (!passwordsValid())
        return;
    TVoltariServices& s = ctx_.services();
    QStringList fields = PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                     {QStringLiteral("user"), name},
                                     {QStringLiteral("pass"), edtPass->text().trimmed()}});
    const QString ids = CheckedIds();
    // When no computer is checked, no "vmid" field is sent at all.
    if (!ids.isEmpty())
        fields << QStringLiteral("vmid=") + ids;
    if (s.Call(QStringLiteral("adduser"), fields))
        accept();
}
