#pragma once
// "添加用户": a new account with its password and the computers it may use.

#include "cumulodesk/UserDialog.h"

class TfrmNewUser : public TUserDialog {
    Q_OBJECT
public:
    explicit TfrmNewUser(ConsoleContext& ctx, QWidget* parent = nullptr);

    // Empty fields and a fresh, unchecked grant list.
    void Init();

public slots:
    void btnOKClick() override;

protected:
    void showEvent(QShowEvent* e) override;
};
