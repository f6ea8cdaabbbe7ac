#pragma once
// What the add and edit dialogs of a user share: the name and the two
// password fields, the computers that may be granted, "确定" and "取消",
// and Enter acting as "确定" while that button is enabled.

#include "cumulodesk/ConsoleContext.h"

#include <QDialog>
#include <QStringList>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

class TUserDialog : public QDialog {
    Q_OBJECT
public:
    QLineEdit* edtName;
    QLineEdit* edtPass;
    QLineEdit* edtPassConfirm;
    QTabWidget* pcUser;
    QListWidget* lvComputers;
    QPushButton* btnOK;
    QPushButton* btnCancel;

    // Rebuilds the grant list from the main window's rows, checking those
    // whose id is in checkedIds.
    void FillComputers(const QStringList& checkedIds = {});
    // Ids of the checked computers in list order, joined with ",".
    QString CheckedIds() const;

public slots:
    virtual void btnOKClick() = 0;

protected:
    TUserDialog(ConsoleContext& ctx, QWidget* parent, const QString& passLabel, const QString& confirmLabel);

    // Shows the grant tab (users other than "admin") or hides it, with the dialog's height.
    void showGrants(bool show);
    // The password checks of both dialogs; false after the message, with the focus on the password.
    bool passwordsValid();
    // "提示" message with the focus moved to field.
    void refuse(const QString& text, QWidget* field);
    void keyPressEvent(QKeyEvent* e) override;

    ConsoleContext& ctx_;
    QVBoxLayout* fields_;   // the rows above the tabs, for a dialog's own additions
};
