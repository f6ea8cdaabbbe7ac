#include "portmoor/LoginUnit.h"

#include "common/CommonUnit.h"
#include "common/PasswordUnit.h"
#include "platform/Prompter.h"
#include "platform/StringList.h"
#include "portmoor/BoxUnit.h"
#include "portmoor/HostUnit.h"
#include "portmoor/PortContext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace {

const QString kSystem = QStringLiteral("system");

// Strings pass through unchanged and integral numbers become digits: 12345.0 gives "12345", while
// 1.5, booleans and null give an empty string.
QString JsonText(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble() && v.toDouble() == double(qint64(v.toDouble())))
        return QString::number(qint64(v.toDouble()));
    return {};
}

} // namespace

TfrmLogin::TfrmLogin(TPortContext& ctx, QWidget* parent) : TLoginDialogBase(parent), ctx_(ctx)
{
    setWindowTitle(QStringLiteral("Zantro云端口（低速）v") + GetAppVersionStr());

    QLabel* banner = makeBanner(400, 110, QColor(0x1f, 0x7a, 0x5f), QColor(0x7f, 0xc8, 0xa8),
                                QStringLiteral("Zantro 云端口"), QStringLiteral("低速访问"), 50);
    lblSrv = new QLabel(QStringLiteral("服务器："), this);
    lblSrv->setObjectName(QStringLiteral("lblSrv"));
    cbHost = new QComboBox(this);
    cbHost->setObjectName(QStringLiteral("cbHost"));
    cbHost->setEditable(true);
    // Typed text is never added to the list; the list comes only from ctx_.hosts.
    cbHost->setInsertPolicy(QComboBox::NoInsert);
    btnEditSrv = new QToolButton(this);
    btnEditSrv->setObjectName(QStringLiteral("btnEditSrv"));
    btnEditSrv->setText(QStringLiteral("..."));
    btnEditSrv->setToolTip(QStringLiteral("管理可用服务器"));
    btnDiscovery = new QToolButton(this);
    btnDiscovery->setObjectName(QStringLiteral("btnDiscovery"));
    btnDiscovery->setText(QStringLiteral("搜"));
    btnDiscovery->setToolTip(QStringLiteral("搜索当前网络中可用服务器"));
    edtUser = new QLineEdit(this);
    edtUser->setObjectName(QStringLiteral("edtUser"));
    edtPasswd = new QLineEdit(this);
    edtPasswd->setObjectName(QStringLiteral("edtPasswd"));
    edtPasswd->setEchoMode(QLineEdit::Password);
    cbProxy = new QCheckBox(QStringLiteral("通过Zantro云服务连接"), this);
    cbProxy->setObjectName(QStringLiteral("cbProxy"));
    cbSave = new QCheckBox(QStringLiteral("保存登录信息"), this);
    cbSave->setObjectName(QStringLiteral("cbSave"));
    makeLoginButton();
    makeSessionTimeoutLine();

    auto* grid = new QGridLayout;
    grid->setContentsMargins(40, 12, 40, 4);
    grid->addWidget(lblSrv, 0, 0);
    grid->addWidget(cbHost, 0, 1);
    grid->addWidget(btnEditSrv, 0, 2);
    grid->addWidget(btnDiscovery, 0, 3);
    grid->addWidget(new QLabel(QStringLiteral("用户名："), this), 1, 0);
    grid->addWidget(edtUser, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("密  码："), this), 2, 0);
    grid->addWidget(edtPasswd, 2, 1);
    grid->addWidget(cbProxy, 3, 1);
    grid->addWidget(cbSave, 4, 1);
    grid->addWidget(lblErrorInfo, 5, 0, 1, 4);
    grid->addWidget(btnOK, 6, 1, Qt::AlignRight);
    placeBelowBanner(banner, grid);

    connect(cbProxy, &QCheckBox::clicked, this, &TfrmLogin::cbProxyClick);
    connect(cbSave, &QCheckBox::clicked, this, &TfrmLogin::cbSaveClick);
    connect(btnEditSrv, &QToolButton::clicked, this, &TfrmLogin::btnEditSrvClick);
    connect(btnDiscovery, &QToolButton::clicked, this, &TfrmLogin::btnDiscoveryClick);
    // activated fires only on a user choice; it loads that entry's user and password.
    connect(cbHost, &QComboBox::activated, this, [this](int index) { FillFromEntry(cbHost->itemText(index)); });

    // When the key is missing, saving defaults to on.
    saveFlag_ = ctx_.ini().readBool(kSystem, QStringLiteral("bSaveLoginInfo"), true);
    reloadhosts();
    if (saveFlag_) {
        cbSave->setChecked(true);
        cbProxy->setChecked(ctx_.ini().readBool(kSystem, QStringLiteral("Proxy"), false));
    }
    // Runs once at the end so that the label, the discovery button and the services' proxy flag
    // match the loaded state, including when nothing was saved.
    cbProxyClick();
}

void TfrmLogin::keyPressEvent(QKeyEvent* e)
{
    // Escape is consumed here, so it never reaches the base dialog.
    if (e->key() == Qt::Key_Escape) {
        e->accept();
        return;
    }
    TLoginDialogBase::keyPressEvent(e);
}

void TfrmLogin::reloadhosts()
{
    cbHost->clear();
    for (const QString& line : ctx_.hosts)
        cbHost->addItem(platform::nameOf(line));
    // The edit text is cleared, so the box stays empty unless lastHost still names a saved entry.
    // The user name starts as "admin".
    cbHost->setEditText(QString());
    edtUser->setText(QStringLiteral("admin"));
    const QString last = ctx_.ini().readString(kSystem, QStringLiteral("lastHost"));
    if (!last.isEmpty() && cbHost->findText(last, Qt::MatchExactly) >= 0) {
        cbHost->setCurrentIndex(cbHost->findText(last, Qt::MatchExactly));
        cbHost->setEditText(last);
        FillFromEntry(last);
    }
}

void TfrmLogin::FillFromEntry(const QString& name)
{
    // The value is split at its first colon: "admin:xyz" gives the user "admin" and
    // UnscramblePassword("xyz") as the password. A value without a colon leaves both fields
    // unchanged.
    const QString value = platform::value(ctx_.hosts, name);
    const int colon = value.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return;
    edtUser->setText(value.left(colon));
    edtPasswd->setText(UnscramblePassword(value.mid(colon + 1)));
}

void TfrmLogin::cbProxyClick()
{
    const bool proxy = cbProxy->isChecked();
    ctx_.services().setIsProxy(proxy);
    // Discovery is hidden in proxy mode, where the field holds a device ID rather than a server.
    btnDiscovery->setVisible(!proxy);
    lblSrv->setText(proxy ? QStringLiteral("设备ID：") : QStringLiteral("服务器："));
}

void TfrmLogin::cbSaveClick()
{
    saveFlag_ = cbSave->isChecked();
    ctx_.ini().writeBool(kSystem, QStringLiteral("bSaveLoginInfo"), saveFlag_);
}

void TfrmLogin::btnEditSrvClick()
{
    TfrmHost frm(ctx_, this);
    frm.OnDeleted = [this] { reloadhosts(); };
    frm.exec();
}

void TfrmLogin::btnDiscoveryClick()
{
    QString host;
    // When RunDiscovery is set, it replaces the discovery dialog entirely.
    if (RunDiscovery) {
        host = RunDiscovery();
    } else {
        TfrmBox frm(ctx_.settings().DiscoveryAddress, ctx_.settings().DiscoveryPort, this);
        // Only exit code 1 takes the chosen host; an empty result leaves the typed text alone.
        if (frm.exec() == 1)
            host = frm.selectedHost;
    }
    if (!host.isEmpty())
        cbHost->setEditText(host);
}

bool TfrmLogin::AbandonLogin()
{
    // Only the login runs while this dialog is up (a re-login stops the
    // refresh and ends every call before it shows): ending every request
    // ends it.
    ctx_.services().Abort();
    // Aborting the cloud makes a running QueryBox return Abandoned, so no error box appears over a
    // dialog that is closing.
    ctx_.cloud().Abort();
    // A cloud tunnel still starting for this login would hold it to its time-out.
    ctx_.tunnels().CancelStarts();
    return true;
}

bool TfrmLogin::Login()
{
    // All three values are trimmed, so a field holding only spaces counts as empty.
    const QString server = cbHost->currentText().trimmed();
    const QString user = edtUser->text().trimmed();
    const QString passwd = edtPasswd->text().trimmed();
    if (!CheckRequired({{server, cbHost, "服务器不能为空！"},
                        {user, edtUser, "用户名不能为空！"},
                        {passwd, edtPasswd, "密码不能为空！"}}))
        return false;

    TVoltariServices& s = ctx_.services();
    PortFlavour& port = ctx_.port();
    // The proxy flag is read again at login time, not only on a click.
    s.setIsProxy(cbProxy->isChecked());
    if (s.IsProxy()) {
        s.setBoxId(server);
        const TBoxLocation loc = QueryBox(ctx_.cloud(), server, this);
        // NotFound and Failed have already shown their message; Abandoned has shown nothing. All
        // three stop the login.
        if (loc.outcome != TBoxLocation::Found)
            return false;
        port.IsPortForward = loc.portForward;
        port.BoxCloudIP = loc.boxAddress;
        port.BoxCloudServer = loc.cloudServer;
        s.error10061Count = 0;
        if (port.IsPortForward) {
            s.setHost(port.BoxCloudServer);
            // The port service publishes the box's own HTTPS port.
            port.Port = GetCloudPort(ctx_.cloud(), port.BoxCloudServer, server, QStringLiteral("443"), this);
        } else {
            // While the dialog is up the tunnels belong to it; RunLogin gives them back to the
            // main window after exec.
            ctx_.tunnels().owner = this;
            const int local = ctx_.tunnels().StartTunnel(port.BoxCloudIP, port.BoxServicePort, port.BoxCloudServer);
            s.setHost(QStringLiteral("127.0.0.1"));
            port.Port = QString::number(local);
            // Port 0 means the tunnel did not start. The host and port are already set by this
            // point, but the login is not sent.
            if (local == 0)
                return false;   // the tunnel has told the user why
        }
    } else {
        // A direct login clears port forwarding, so no cloud state from an earlier proxy login is
        // used.
        port.IsPortForward = false;
        s.setHost(server);
    }

    // Closed while an earlier step ran (the tunnel, the cloud port): the
    // login is not sent at all.
    if (loginAbandoned())
        return false;
    // "isproxy" is "-1" for a cloud login and "0" for a direct one.
    const auto reply = s.Call(QStringLiteral("login"),
                              PostValues({{QStringLiteral("u"), user},
                                          {QStringLiteral("p"), passwd},
                                          {QStringLiteral("c"), QStringLiteral("1")},
                                          {QStringLiteral("isproxy"), s.IsProxy() ? QStringLiteral("-1")
                                                                                   : QStringLiteral("0")}}));
    if (!reply)
        return false;
    s.ExceptionShow = false;
    const QJsonObject data = reply->value(QStringLiteral("data")).toObject();
    s.setSessionId(JsonText(data.value(QStringLiteral("sessionId"))));
    s.setDeviceId(JsonText(data.value(QStringLiteral("deviceId"))));
    // An empty box type keeps the model already stored.
    const QString boxType = JsonText(data.value(QStringLiteral("boxType")));
    if (!boxType.isEmpty())
        port.BoxType = boxType;
    if (OnLoggedIn)
        OnLoggedIn(user, s.DeviceId(), boxType);
    if (ctx_.PortForwardMode() && OnCloudServer)
        OnCloudServer(s.Host());

    if (saveFlag_) {
        platform::IniFile& ini = ctx_.ini();
        // lastHost stores the trimmed text, while the hosts line below uses the untrimmed combo
        // text. " box1" is remembered as "box1" here but saved under " box1" in the list.
        ini.writeString(kSystem, QStringLiteral("lastHost"), server);
        ini.writeBool(kSystem, QStringLiteral("Proxy"), cbProxy->isChecked());
        ini.writeString(kSystem, QStringLiteral("User"), user);
        ini.writeString(kSystem, QStringLiteral("Passwd"), ScramblePassword(passwd));
        const QString rawServer = cbHost->currentText();
        // The user part is the untrimmed edit text; the password part is the trimmed password,
        // scrambled.
        const QString value = edtUser->text() + QLatin1Char(':') + ScramblePassword(passwd);
        bool matched = false;
        // Every line with a matching name is rewritten, duplicates included. A new line is
        // appended only when none matches.
        for (QString& line : ctx_.hosts) {
            if (platform::nameOf(line) == rawServer) {
                line = rawServer + QLatin1Char('=') + value;
                matched = true;
            }
        }
        if (!matched)
            ctx_.hosts << rawServer + QLatin1Char('=') + value;
        ctx_.SaveHosts();
        // The admin button is updated only when the login is saved.
        if (OnAdminButton)
            OnAdminButton(user == QLatin1String("admin"));
    }
    return true;
}
