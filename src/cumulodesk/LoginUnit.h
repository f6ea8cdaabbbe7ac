#pragma once
// The console's login dialog. Ends with 1 when a session is open, 2 otherwise.

#include <QDialog>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TVoltariServices;
namespace platform { class IniFile; }

class TfrmLogin : public QDialog {
    Q_OBJECT
public:
    TfrmLogin(TVoltariServices& services, platform::IniFile& settings, QWidget* parent = nullptr);

    // Shows the red "Session timeout" line (re-login after a time-out).
    void ShowSessionTimeout(bool on);

    // After a successful login: the main window shows user and server.
    std::function<void(const QString& user, const QString& host)> OnLoggedIn;
    // The direct-connect command (opens its dialog where one is installed).
    std::function<void()> OnDirectConnect;

public slots:
    void btnOKClick();
    void btnDirectConnectClick();
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    bool Login();

    TVoltariServices& services_;
    platform::IniFile& ini_;
    QLabel* imgBanner;
    QLineEdit* edtHost;
    QLineEdit* edtUser;
    QLineEdit* edtPasswd;
    QCheckBox* chbRemberPassWord;
    QPushButton* btnOK;
    QPushButton* btnDirectConnect;
    QLabel* lblErrorInfo;
    bool focusedOnce_ = false;
};
