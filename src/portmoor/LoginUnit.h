#pragma once
// The port client's login: directly to a server, or by device ID through the
// cloud (tunnel or published port). Ends with 1 when a session is open.

#include <QDialog>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class TPortContext;

class TfrmLogin : public QDialog {
    Q_OBJECT
public:
    explicit TfrmLogin(TPortContext& ctx, QWidget* parent = nullptr);

    void ShowSessionTimeout(bool on);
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
    void btnOKClick();
    void cbProxyClick();
    void cbSaveClick();
    void btnEditSrvClick();
    void btnDiscoveryClick();
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    bool Login();
    void FillFromEntry(const QString& name);

    TPortContext& ctx_;
    QLabel* lblSrv;
    QComboBox* cbHost;
    QLineEdit* edtUser;
    QLineEdit* edtPasswd;
    QCheckBox* cbProxy;
    QCheckBox* cbSave;
    QPushButton* btnOK;
    QToolButton* btnEditSrv;
    QToolButton* btnDiscovery;
    QLabel* lblErrorInfo;
    bool saveFlag_ = true;
};
