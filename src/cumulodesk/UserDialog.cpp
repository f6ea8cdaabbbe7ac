/*
 * Builds the parts shared by the add-user and edit-user dialogs and holds their common checks;
 * subclasses supply btnOKClick and may add rows through fields_. FillComputers lists every machine
 * from the context with a check box and keeps its id under Qt::UserRole + 1. CheckedIds reads
 * those ids back as one comma-joined string. Enter is routed to btnOKClick directly rather than
 * through a default button.
 */
#include "cumulodesk/UserDialog.h"

#include "platform/Prompter.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// Every field is capped at 10 characters; password fields mask their input.
QLineEdit* field(QWidget* parent, const char* name, bool password)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setMaxLength(10);
    if (password)
        e->setEchoMode(QLineEdit::Password);
    return e;
}

} // namespace

TUserDialog::TUserDialog(ConsoleContext& ctx, QWidget* parent, const QString& passLabel, const QString& confirmLabel)
    : QDialog(parent), ctx_(ctx)
{
    setModal(true);
    edtName = field(this, "edtName", false);
    // Only letters, digits, '-', '.' and '_': every other key is dropped.
    edtName->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[A-Za-z0-9._-]*")), edtName));
    edtName->setPlaceholderText(QStringLiteral("只允许输入数字、字母、\"-\",\"_\",\".\""));
    edtPass = field(this, "edtPass", true);
    edtPassConfirm = field(this, "edtPassConfirm", true);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("用户名："), edtName);
    form->addRow(passLabel, edtPass);
    form->addRow(confirmLabel, edtPassConfirm);

    pcUser = new QTabWidget(this);
    pcUser->setObjectName(QStringLiteral("pcUser"));
    lvComputers = new QListWidget;
    lvComputers->setObjectName(QStringLiteral("lvComputers"));
    // One column in the main list's order that never re-flows: an item stays
    // where it was while the dialog is open, so that the next click lands on
    // the machine the user aimed at.
    lvComputers->setViewMode(QListView::ListMode);
    lvComputers->setFlow(QListView::TopToBottom);
    lvComputers->setWrapping(false);
    lvComputers->setMovement(QListView::Static);
    lvComputers->setResizeMode(QListView::Fixed);
    lvComputers->setUniformItemSizes(true);
    lvComputers->setSortingEnabled(false);
    lvComputers->setEditTriggers(QAbstractItemView::NoEditTriggers);
    pcUser->addTab(lvComputers, QStringLiteral("计算机授权"));

    btnOK = new QPushButton(QStringLiteral("确定"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    // Neither button becomes default on focus; keyPressEvent handles Enter instead.
    for (QPushButton* b : {btnOK, btnCancel})
        b->setAutoDefault(false);
    // The lambda calls the pure virtual btnOKClick, so the subclass's override runs.
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);

    fields_ = new QVBoxLayout;
    fields_->addLayout(form);
    auto* box = new QVBoxLayout(this);
    box->addLayout(fields_);
    box->addWidget(pcUser, 1);
    box->addLayout(buttons);
    resize(420, 459);
}

void TUserDialog::FillComputers(const QStringList& checkedIds)
{
    lvComputers->setUpdatesEnabled(false);
    lvComputers->clear();
    for (const Machine& m : ctx_.allMachines()) {
        auto* item = new QListWidgetItem(m.name, lvComputers);
        // Qt::UserRole keeps the machine's properties and Qt::UserRole + 1 its id, which
        // CheckedIds reads.
        item->setData(Qt::UserRole, m.properties);
        item->setData(Qt::UserRole + 1, m.id);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // Ids in checkedIds that match no machine are ignored; the default empty list leaves every
        // row unchecked.
        item->setCheckState(checkedIds.contains(m.id) ? Qt::Checked : Qt::Unchecked);
    }
    lvComputers->setUpdatesEnabled(true);
}

QString TUserDialog::CheckedIds() const
{
    QStringList ids;
    for (int i = 0; i < lvComputers->count(); ++i) {
        const QListWidgetItem* it = lvComputers->item(i);
        if (it->checkState() == Qt::Checked)
            ids << it->data(Qt::UserRole + 1).toString();
    }
    // E.g. checked machines with ids "7" and "9" give "7,9"; none checked gives an empty string.
    return ids.join(QLatin1Char(','));
}

void TUserDialog::showGrants(bool show)
{
    pcUser->setVisible(show);
    // 459 is the constructor's height; the shorter 210 is used while the tab is hidden.
    resize(width(), show ? 459 : 210);
}

void TUserDialog::refuse(const QString& text, QWidget* field)
{
    platform::showMessage(this, QStringLiteral("提示"), text, platform::MsgIcon::Information);
    field->setFocus();
}

bool TUserDialog::passwordsValid()
{
    // Both fields are compared after trimming, so " abc" and "abc " count as equal, and a
    // blank-only password is refused as empty.
    const QString pass = edtPass->text().trimmed();
    if (pass.isEmpty()) {
        refuse(QStringLiteral("密码不能为空！"), edtPass);
        return false;
    }
    if (pass != edtPassConfirm->text().trimmed()) {
        // A mismatch also puts the focus on the password, not on the confirmation.
        refuse(QStringLiteral("密码与确认密码不一致！"), edtPass);
        return false;
    }
    return true;
}

void TUserDialog::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // With btnOK disabled, Enter does nothing; returning here keeps QDialog's own Enter
        // handling from running.
        if (btnOK->isEnabled())
            btnOKClick();
        return;
    }
    QDialog::keyPressEvent(e);
}
