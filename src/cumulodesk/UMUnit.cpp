/*
 * Lists the console's user accounts as checkable items and runs the add, edit, delete and
 * administrator-password actions against the server. LoadUsers rebuilds the list from "getusers"
 * and stores each user's machine ids with the item. Adding or editing reloads the list only when
 * the child dialog was accepted; deleting reloads it after "delusers" replies. The account named
 * "admin" can never be checked, and deletion also skips it by name. The two child dialogs are
 * created on first use and reused.
 */
#include "cumulodesk/UMUnit.h"
#include "common/NamedButton.h"

#include "common/CommonUnit.h"
#include "common/VoltariServices.h"
#include "cumulodesk/EditUserUnit.h"
#include "cumulodesk/NewUserUnit.h"
#include "platform/Prompter.h"

#include <QFont>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
const QString kAdmin = QStringLiteral("admin");
} // namespace

TfrmUM::TfrmUM(ConsoleContext& ctx, QWidget* parent) : QDialog(parent), ctx_(ctx)
{
    setObjectName(QStringLiteral("frmUM"));
    setWindowTitle(QStringLiteral("用户管理"));
    setModal(true);
    lvUsers = new QListWidget(this);
    lvUsers->setObjectName(QStringLiteral("lvUsers"));
    lvUsers->setFlow(QListView::LeftToRight);
    lvUsers->setWrapping(true);
    lvUsers->setSpacing(4);
    lvUsers->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvUsers->setMouseTracking(true);
    // The filter on the viewport switches the cursor to a pointing hand over items; mouse tracking
    // makes move events arrive without a button held.
    lvUsers->viewport()->installEventFilter(this);
    QFont f(QStringLiteral("宋体"));
    f.setPixelSize(16);
    lvUsers->setFont(f);

    btnAdd = NamedButton(this, "btnAdd", QStringLiteral("添加"));
    btnDelete = NamedButton(this, "btnDelete", QStringLiteral("删除"));
    Button1 = NamedButton(this, "Button1", QStringLiteral("修改管理员密码"));
    btnClose = NamedButton(this, "btnClose", QStringLiteral("关闭"));
    connect(btnAdd, &QPushButton::clicked, this, &TfrmUM::btnAddClick);
    connect(btnDelete, &QPushButton::clicked, this, &TfrmUM::btnDeleteClick);
    connect(Button1, &QPushButton::clicked, this, &TfrmUM::Button1Click);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
    connect(lvUsers, &QListWidget::itemDoubleClicked, this, &TfrmUM::lvUsersDblClick);
    connect(lvUsers, &QListWidget::itemChanged, this, &TfrmUM::lvUsersItemChecked);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnAdd);
    buttons->addWidget(btnDelete);
    buttons->addWidget(Button1);
    buttons->addStretch();
    buttons->addWidget(btnClose);
    auto* box = new QVBoxLayout(this);
    box->addWidget(lvUsers, 1);
    box->addLayout(buttons);
    resize(520, 360);
}

TfrmNewUser& TfrmUM::newUser()
{
    // Parented to this dialog, so it is destroyed with it; later calls return the same instance
    // with whatever state it kept.
    if (!frmNewUser_)
        frmNewUser_ = new TfrmNewUser(ctx_, this);
    return *frmNewUser_;
}

TfrmEditUser& TfrmUM::editUser()
{
    if (!frmEditUser_)
        frmEditUser_ = new TfrmEditUser(ctx_, this);
    return *frmEditUser_;
}

void TfrmUM::LoadUsers()
{
    // Painting is held off during the rebuild; if getusers gives no reply the list stays empty.
    lvUsers->setUpdatesEnabled(false);
    lvUsers->clear();
    TVoltariServices& s = ctx_.services();
    if (const auto reply = s.Call(QStringLiteral("getusers"), PostValues({{QStringLiteral("sessionid"), s.SessionId()}}))) {
        // Blocks itemChanged while items are created and checked, so lvUsersItemChecked does not
        // run for each new row.
        const QSignalBlocker quiet(lvUsers);
        for (const QJsonValue& v : reply->value(QStringLiteral("data")).toArray()) {
            const QJsonObject u = v.toObject();
            const QString name = u.value(QStringLiteral("user")).toString();
            if (name.isEmpty())
                continue;
            QStringList ids;
            SplitString(u.value(QStringLiteral("vmid")).toString(), QStringLiteral(","), ids, false);
            auto* item = new QListWidgetItem(name, lvUsers);
            // The user's machine ids, split from the comma-separated vmid text, travel with the
            // item under Qt::UserRole.
            item->setData(Qt::UserRole, ids);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
        }
    }
    lvUsers->setUpdatesEnabled(true);
}

// Resetting the state emits itemChanged again and re-enters this slot once; the second pass sees
// Unchecked and stops.
void TfrmUM::lvUsersItemChecked(QListWidgetItem* item)
{
    // The administrator can never be picked for deletion.
    if (item && item->text() == kAdmin && item->checkState() != Qt::Unchecked)
        item->setCheckState(Qt::Unchecked);
}

void TfrmUM::lvUsersDblClick(QListWidgetItem* item)
{
    // The list is reloaded only when the edit dialog was accepted.
    if (item && editUser().EditUser(*item) == QDialog::Accepted)
        LoadUsers();
}

void TfrmUM::btnAddClick()
{
    TfrmNewUser& dlg = newUser();
    // The dialog instance is reused, so Init runs before each showing.
    dlg.Init();
    if (dlg.exec() == QDialog::Accepted)
        LoadUsers();
}

void TfrmUM::Button1Click()
{
    editUser().EditAdminPassword();
}

void TfrmUM::btnDeleteClick()
{
    QStringList names;
    // Walks from the last item down, so names are joined in reverse list order; e.g. checked "a"
    // then "b" send "b,a".
    for (int i = lvUsers->count() - 1; i >= 0; --i) {
        const QListWidgetItem* it = lvUsers->item(i);
        if (it->checkState() == Qt::Checked && it->text() != kAdmin)
            names << it->text();
    }
    // Nothing checked, or a "no" to the question, sends nothing.
    if (names.isEmpty()
        || !platform::askYesNo(this, QStringLiteral("询问"), QStringLiteral("你真的要删除选择的用户吗？")))
        return;
    TVoltariServices& s = ctx_.services();
    // Any reply reloads the list; a missing reply leaves it as it was.
    if (s.Call(QStringLiteral("delusers"), PostValues({{QStringLiteral("sessionid"), s.SessionId()},
                                                       {QStringLiteral("users"), names.join(QLatin1Char(','))}})))
        LoadUsers();
}

bool TfrmUM::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lvUsers->viewport() && event->type() == QEvent::MouseMove) {
        const auto* me = static_cast<QMouseEvent*>(event);
        lvUsers->viewport()->setCursor(lvUsers->itemAt(me->position().toPoint()) ? Qt::PointingHandCursor
                                                                                 : Qt::ArrowCursor);
    }
    // The event is never consumed here, so the list still handles the move.
    return QDialog::eventFilter(watched, event);
}
