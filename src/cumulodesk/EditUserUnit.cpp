/*
 * Edits an existing user through the "updateuser" call. The name is shown but locked, and a
 * checkbox decides whether the two password fields are used and sent. For any user but "admin",
 * the checked computer ids go along as "vmid". EditUser or EditAdminPassword resets the fields
 * through prepare and runs the dialog modally; showEvent then matches the password fields to the
 * checkbox, and btnOKClick validates, posts and accepts only when the call succeeds.
 */
#include "cumulodesk/EditUserUnit.h"

#include "common/VoltariServices.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidgetItem>
#include <QVBoxLayout>

namespace {
const QString kAdmin = QStringLiteral("admin");
}

TfrmEditUser::TfrmEditUser(ConsoleContext& ctx, QWidget* parent)
    : TUserDialog(ctx, parent, QStringLiteral("新密码："), QStringLiteral("确认新密码："))
{
    setObjectName(QStringLiteral("frmEditUser"));
    setWindowTitle(QStringLiteral("编辑用户"));
    edtName->setEnabled(false);
    cbChangePass = new QCheckBox(QStringLiteral("是否修改密码"), this);
    cbChangePass->setObjectName(QStringLiteral("cbChangePass"));
    // Index 0 puts the checkbox above every field the base dialog laid out.
    fields_->insertWidget(0, cbChangePass);
    connect(cbChangePass, &QCheckBox::toggled, this, &TfrmEditUser::cbChangePassClick);
}

void TfrmEditUser::prepare(const QString& user)
{
    cbChangePass->setChecked(false);
    edtName->setText(user);
    edtPass->clear();
    edtPassConfirm->clear();
}

int TfrmEditUser::EditUser(const QListWidgetItem& item)
{
    const QString user = item.text();
    prepare(user);
    const bool admin = user == kAdmin;
    // The administrator uses every computer: no grants, and the list is left as it was.
    if (!admin)
        FillComputers(item.data(Qt::UserRole).toStringList());
    showGrants(!admin);
    return exec();
}

int TfrmEditUser::EditAdminPassword()
{
    prepare(kAdmin);
    showGrants(false);
    return exec();
}

void TfrmEditUser::showEvent(QShowEvent* e)
{
    TUserDialog::showEvent(e);
    // prepare unchecks the box, but toggled fires only when the state actually changes, so this
    // call is what disables the fields when the box was already unchecked.
    cbChangePassClick();
    cbChangePass->setFocus();
}

void TfrmEditUser::cbChangePassClick()
{
    const bool on = cbChangePass->isChecked();
    // Clearing on every toggle means text typed and then unchecked is never sent later.
    edtPass->clear();
    edtPassConfirm->clear();
    edtPass->setEnabled(on);
    edtPassConfirm->setEnabled(on);
}

void TfrmEditUser::btnOKClick()
{
    const QString name = edtName->text().trimmed();
    if (name.isEmpty()) {
        refuse(QStringLiteral("用户名不能为空！"), edtName);
        return;
    }
    const bool change = cbChangePass->isChecked();
    // The password rules apply only when a change is asked for.
    if (change && !passwordsValid())
        return;
    TVoltariServices& s = ctx_.services();
    QStringList fields = PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                     {QStringLiteral("user"), name},
                                     {QStringLiteral("pass"), change ? edtPass->text().trimmed() : QString()},
                                     {QStringLiteral("ischangepass"), change ? QStringLiteral("-1") : QStringLiteral("0")}});
    // Compared with the trimmed name, so "admin" never sends grants.
    if (name != kAdmin) {
        const QString ids = CheckedIds();
        // When nothing is checked, no "vmid" field is posted at all.
        if (!ids.isEmpty())
            fields << QStringLiteral("vmid=") + ids;
    }
    // On a failed call the dialog stays open with its input.
    if (s.Call(QStringLiteral("updateuser"), fields))
        accept();
}
