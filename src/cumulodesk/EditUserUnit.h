#pragma once
// "编辑用户": a user's new password and computer grants; also the
// administrator's own password (no grants for "admin").

#include "cumulodesk/UserDialog.h"

class QCheckBox;
class QListWidgetItem;

class TfrmEditUser : public TUserDialog {
    Q_OBJECT
public:
    explicit TfrmEditUser(ConsoleContext& ctx, QWidget* parent = nullptr);

    QCheckBox* cbChangePass;

    // Prepares the dialog for the user of item (its caption, and the granted
    // ids in its data) and shows it; the modal result.
    int EditUser(const QListWidgetItem& item);
    int EditAdminPassword();

public slots:
    void btnOKClick() override;
    void cbChangePassClick();

protected:
    void showEvent(QShowEvent* e) override;

private:
    void prepare(const QString& user);
};
