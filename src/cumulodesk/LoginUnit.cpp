/*
 * Logs the console in to a management server. Host, user and password are read from the fields and
 * sent as "login". On success the session id goes to the services object, and the fields are saved
 * to the "system" section of the settings. The constructor restores host, user and the remember
 * flag, and unscrambles the saved password only when that flag is set. Login loops so that an
 * "already logged in" reply can be confirmed and resent with forceLogin=1. The OnLoggedIn and
 * OnDirectConnect callbacks let the owner react.
 */
#include "cumulodesk/LoginUnit.h"

#include "common/CommonUnit.h"
#include "common/PasswordUnit.h"
#include "common/VoltariServices.h"
#include "cumulodesk/ComputerList.h"
#include "platform/IniFile.h"
#include "platform/Prompter.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {
const QString kSystem = QStringLiteral("system");
} // namespace

TfrmLogin::TfrmLogin(TVoltariServices& services, platform::IniFile& settings, QWidget* parent)
    : TLoginDialogBase(parent), services_(services), ini_(settings)
{
    setWindowTitle(QStringLiteral("Zantro云端口（高速）v") + GetAppVersionStr());

    imgBanner = makeBanner(400, 138, QColor(0x1f, 0x5f, 0xa8), QColor(0x6f, 0xb4, 0xe8),
                           QStringLiteral("Zantro 云桌面"), QStringLiteral("云端口（高速）"), 60);
    imgBanner->setFixedSize(400, 138);

    auto* lblHost = new QLabel(QStringLiteral("服务器："), this);
    auto* lblUser = new QLabel(QStringLiteral("用户名："), this);
    auto* lblPasswd = new QLabel(QStringLiteral("密码："), this);
    edtHost = new QLineEdit(this);
    edtHost->setObjectName(QStringLiteral("edtHost"));
    edtUser = new QLineEdit(this);
    edtUser->setObjectName(QStringLiteral("edtUser"));
    edtPasswd = new QLineEdit(this);
    edtPasswd->setObjectName(QStringLiteral("edtPasswd"));
    edtPasswd->setEchoMode(QLineEdit::Password);
    chbRemberPassWord = new QCheckBox(QStringLiteral("记住密码"), this);
    chbRemberPassWord->setObjectName(QStringLiteral("chbRemberPassWord"));
    chbRemberPassWord->setToolTip(QStringLiteral("为了您的信息安全，请不要在网吧电脑或公用电脑上使用此功能！"));
    makeLoginButton();
    makeSessionTimeoutLine();

    auto* grid = new QGridLayout;
    grid->setContentsMargins(60, 12, 60, 4);
    grid->addWidget(lblHost, 0, 0);
    grid->addWidget(edtHost, 0, 1);
    grid->addWidget(lblUser, 1, 0);
    grid->addWidget(edtUser, 1, 1);
    grid->addWidget(lblPasswd, 2, 0);
    grid->addWidget(edtPasswd, 2, 1);
    grid->addWidget(chbRemberPassWord, 3, 1);
    grid->addWidget(lblErrorInfo, 4, 0, 1, 2);
    grid->addWidget(btnOK, 5, 1, Qt::AlignRight);
    // Reaching a computer without the server: a plain link under the login button.
    btnDirectConnect = new QPushButton(QStringLiteral("直接连接"), this);
    btnDirectConnect->setObjectName(QStringLiteral("btnDirectConnect"));
    // With auto-default off, this button never becomes the dialog's default on focus, so Enter
    // stays with the login button.
    btnDirectConnect->setAutoDefault(false);
    btnDirectConnect->setFlat(true);
    btnDirectConnect->setCursor(Qt::PointingHandCursor);
    btnDirectConnect->setStyleSheet(QStringLiteral("QPushButton { color: #0000ff; text-decoration: underline; border: none; }"));
    grid->addWidget(btnDirectConnect, 6, 1, Qt::AlignRight);

    placeBelowBanner(imgBanner, grid);

    connect(btnDirectConnect, &QPushButton::clicked, this, &TfrmLogin::btnDirectConnectClick);

    edtHost->setText(ini_.readString(kSystem, QStringLiteral("host")));
    // With no saved user, the field starts with "admin".
    edtUser->setText(ini_.readString(kSystem, QStringLiteral("User"), QStringLiteral("admin")));
    chbRemberPassWord->setChecked(ini_.readBool(kSystem, QStringLiteral("rememberpwd"), false));
    // The password field is filled only when the saved remember flag is on.
    if (chbRemberPassWord->isChecked())
        edtPasswd->setText(UnscramblePassword(ini_.readString(kSystem, QStringLiteral("Passwd"))));
}

void TfrmLogin::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Focus goes to the host field only on the first show; later shows keep where the user left
    // it.
    if (!focusedOnce_) {
        focusedOnce_ = true;
        edtHost->setFocus();
    }
}

void TfrmLogin::btnDirectConnectClick()
{
    // With no callback installed, the click does nothing.
    if (OnDirectConnect)
        OnDirectConnect();
}

bool TfrmLogin::AbandonLogin()
{
    // Only the login runs while this dialog is up: ending every request ends it.
    services_.Abort();
    return true;
}

bool TfrmLogin::Login()
{
    const QString host = edtHost->text().trimmed();
    const QString user = edtUser->text().trimmed();
    const QString passwd = edtPasswd->text().trimmed();
    // The values are trimmed first, so a password of only spaces counts as empty, and spaces
    // around a password are never sent or saved.
    if (!CheckRequired({{host, edtHost, "服务器不能为空！"},
                        {user, edtUser, "用户名不能为空！"},
                        {passwd, edtPasswd, "密码不能为空！"}}))
        return false;

    // The first request is a normal login; force becomes 1 only after the user agrees to take over
    // the session.
    int force = 0;
    for (;;) {
        // Host and user are set before every attempt, so each call goes to the host that was
        // typed.
        services_.setHost(host);
        services_.setUser(user);
        const auto reply = services_.Call(QStringLiteral("login"),
                                          PostValues({{QStringLiteral("u"), user},
                                                      {QStringLiteral("p"), passwd},
                                                      {QStringLiteral("c"), QStringLiteral("1")},
                                                      {QStringLiteral("forceLogin"), QString::number(force)}}));
        // An abandon during the wait ends the login without looking at the reply.
        if (!reply || loginAbandoned())
            return false;
        const QJsonObject data = reply->value(QStringLiteral("data")).toObject();
        // The reply with error "1003" is treated as the user being logged in elsewhere, and its
        // data gives the other IP as "sip".
        if (JsonTextOf(*reply, "error") == QLatin1String("1003")) {
            const QString q = QStringLiteral("用户名 ") + user + QStringLiteral(" 已经在 IP: ")
                + JsonTextOf(data, "sip") + QStringLiteral(" 登录，你确定要重新登录吗？");
            if (!platform::askYesNo(this, QStringLiteral("询问"), q) || loginAbandoned())
                return false;
            force = 1;
            // The retry goes through the same checks, so another "1003" asks again.
            continue;
        }
        // A reply that says yes but carries no session would log in to nothing.
        const QString sessionId = JsonTextOf(data, "sessionid");
        if (!reply->value(QStringLiteral("data")).isObject() || sessionId.isEmpty()) {
            services_.ReportFailure(QStringLiteral("Invalid login reply: no session id"));
            return false;
        }
        services_.ExceptionShow = false;
        services_.setSessionId(sessionId);
        services_.setUser(user);
        if (OnLoggedIn)
            OnLoggedIn(user, host);
        // Settings are written only after OnLoggedIn has run, and only for a login that produced a
        // session.
        ini_.writeString(kSystem, QStringLiteral("host"), edtHost->text());
        ini_.writeString(kSystem, QStringLiteral("User"), user);
        ini_.writeBool(kSystem, QStringLiteral("rememberpwd"), chbRemberPassWord->isChecked());
        // Passwd is always written: without the remember flag it holds a scrambled empty string,
        // which replaces any password saved earlier.
        ini_.writeString(kSystem, QStringLiteral("Passwd"),
                         ScramblePassword(chbRemberPassWord->isChecked() ? passwd : QString()));
        return true;
    }
}
