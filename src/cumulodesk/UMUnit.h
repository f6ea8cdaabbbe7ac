#pragma once
// "用户管理": the console's user accounts, with add, delete, edit (double
// click) and the administrator's own password.

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>

class QListWidget;
class QListWidgetItem;
class QPushButton;
class TfrmEditUser;
class TfrmNewUser;

class TfrmUM : public QDialog {
    Q_OBJECT
public:
    explicit TfrmUM(ConsoleContext& ctx, QWidget* parent = nullptr);

    // Reads the users from the server into the list.
    void LoadUsers();

    QListWidget* lvUsers;
    QPushButton* btnAdd;
    QPushButton* btnDelete;
    QPushButton* Button1;
    QPushButton* btnClose;

    // Made on first use and kept for the run.
    TfrmNewUser& newUser();
    TfrmEditUser& editUser();

public slots:
    void btnAddClick();
    void btnDeleteClick();
    void Button1Click();
    void lvUsersDblClick(QListWidgetItem* item);
    void lvUsersItemChecked(QListWidgetItem* item);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ConsoleContext& ctx_;
    TfrmNewUser* frmNewUser_ = nullptr;
    TfrmEditUser* frmEditUser_ = nullptr;
};
