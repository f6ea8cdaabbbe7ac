#pragma once
// The port client's login: directly to a server, or by device ID through the
// cloud (tunnel or published port). Ends with 1 when a session is open.

#include "common/LoginDialogBase.h"

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class TPortContext;

class TfrmLogin : public TLoginDialogBase {
    Q_OBJECT
public:
    explicit TfrmLogin(TPortContext& ctx, QWidget* parent = nullptr);

    void reloadhosts();

    // After the login: user, device ID, box model (may be empty).
    std::function<void(const QString& user, const QString& deviceId, const QString& boxType)> OnLoggedIn;
    // Cloud port-forward mode: the cloud server panels.
    std::function<void(const QString& host)> OnCloudServer;
    // With the save flag: whether "访问设备管理页面" shows.
    std::function<void(bool visible)> OnAdminButton;
    // The discovery dialog; tests replace it (returns the chosen host or empty).
    std::function<QString()> RunDiscovery;

public slots:
    void cbProxyClick();
    void cbSaveClick();
    void btnEditSrvClick();
    void btnDiscoveryClick();

protected:
    bool Login() override;
    // Ends the requests the login waits for (the login call, the cloud
    // directory): a close while the server is slow ends the dialog at once.
    bool AbandonLogin() override;
    // Escape does not cancel: leaving the login ends the program (or closes
    // the main window), which only the window's close button should do.
    void keyPressEvent(QKeyEvent* e) override;

private:
    void FillFromEntry(const QString& name);

    TPortContext& ctx_;
    QLabel* lblSrv;
    QComboBox* cbHost;
    QLineEdit* edtUser;
    QLineEdit* edtPasswd;
    QCheckBox* cbProxy;
    QCheckBox* cbSave;
    QToolButton* btnEditSrv;
    QToolButton* btnDiscovery;
    bool saveFlag_ = true;
};
