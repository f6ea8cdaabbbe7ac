#pragma once
// The console's login dialog. Ends with 1 when a session is open, 2 otherwise.

#include "common/LoginDialogBase.h"

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TVoltariServices;
namespace platform { class IniFile; }

class TfrmLogin : public TLoginDialogBase {
    Q_OBJECT
public:
    TfrmLogin(TVoltariServices& services, platform::IniFile& settings, QWidget* parent = nullptr);

    // After a successful login: the main window shows user and server.
    std::function<void(const QString& user, const QString& host)> OnLoggedIn;
    // The direct-connect command (opens its dialog where one is installed).
    std::function<void()> OnDirectConnect;

public slots:
    void btnDirectConnectClick();

protected:
    void showEvent(QShowEvent* e) override;
    bool Login() override;
    bool AbandonLogin() override;

private:

    TVoltariServices& services_;
    platform::IniFile& ini_;
    QLabel* imgBanner;
    QLineEdit* edtHost;
    QLineEdit* edtUser;
    QLineEdit* edtPasswd;
    QCheckBox* chbRemberPassWord;
    QPushButton* btnDirectConnect;
    bool focusedOnce_ = false;
};
