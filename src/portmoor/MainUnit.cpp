/*
 * The main window of the port client. After a login it lists the box's computers from
 * "get_computers" and polls their power state every 3 s through "session_is_timeout". It sends
 * power commands for the checked rows, and its link cells open a remote desktop, a synchronized
 * desktop or a port list. Startup ends leftover tunnel processes, builds the TPortContext under
 * the local app data folder and runs the login. A session time-out hides the window and runs the
 * login again. Closing ends the tunnels, aborts requests and emits programEnded once. Each row
 * stores an index into computerList, which ComputerOf checks against the list size.
 */
#include "portmoor/MainUnit.h"
#include "common/NamedButton.h"

#include "common/CommonUnit.h"
#include "common/StartReport.h"
#include "common/DebugLog.h"
#include "common/MainWindowParts.h"
#include "common/ProcessMgt.h"
#include "platform/Error.h"
#include "platform/Launcher.h"
#include "platform/Paths.h"
#include "platform/AppTitle.h"
#include "platform/Prompter.h"
#include "portmoor/CheckPortUnit.h"
#include "portmoor/LoginUnit.h"
#include "portmoor/PortUnit.h"

#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

// When set, this hook receives every login dialog before it is shown.
std::function<void(TfrmLogin&)> TfrmMain::OnLoginDialog;

namespace {

const QString kSystem = QStringLiteral("system");
const QString kTitle = QStringLiteral("Zantro云端口（低速）");
const QString kDuctlink = QStringLiteral("ductlink.exe");
const QString kOn = QStringLiteral("开");
const QString kUnknown = QStringLiteral("未知");
const QString kNotSet = QStringLiteral("未设置");

// Integral JSON members as numbers (also when sent as digits); 0 otherwise.
qint32 JsonInt(const QJsonValue& v)
{
    // Gives 12 for 12 and for "12", but 0 for "1.5", for non-numeric text and for anything above
    // 2147483647. Booleans and null fall through with d still 0.
    double d = 0;
    if (v.isDouble())
        d = v.toDouble();
    else if (v.isString()) {
        bool ok = false;
        d = v.toString().toDouble(&ok);
        if (!ok)
            return 0;
    }
    if (d != double(qint64(d)) || d < -2147483648.0 || d > 2147483647.0)
        return 0;
    return qint32(d);
}

QString JsonStr(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble() && v.toDouble() == double(qint64(v.toDouble())))
        return QString::number(qint64(v.toDouble()));
    return {};
}

QString PowerText(const QJsonValue& v)
{
    // Any non-zero state shows kOn; zero and missing or unreadable values all show kUnknown.
    return JsonInt(v) != 0 ? kOn : kUnknown;
}

} // namespace

TfrmMain::TfrmMain(QWidget* parent)
    : QMainWindow(parent), EndProcesses(KillProcess),
      CheckPortFn([this](const QString& h, const QString& p) { return CheckPort(h, p, this); })
{
    setObjectName(QStringLiteral("frmMain"));
    buildUi();
}

TfrmMain::~TfrmMain()
{
    // Sizes are saved only after AfterLogin, so a failed start does not overwrite the stored size.
    if (setUpDone_ && ctx_) {
        ctx_->ini().writeInteger(kSystem, QStringLiteral("FormWidth"), width());
        ctx_->ini().writeInteger(kSystem, QStringLiteral("FormHeight"), height());
    }
}

void TfrmMain::buildUi()
{
    const ListWindowParts parts = BuildListWindow(this, QSize(MinWidth, MinHeight), QStringLiteral("计算机"));
    QWidget* central = parts.central;
    QVBoxLayout* vbox = parts.layout;
    lvComputers = parts.list;

    lvComputers->AddColumn(QStringLiteral("计算机名"), 120, Qt::AlignLeft);
    lvComputers->AddColumn(QStringLiteral("IP 地址"), 150, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("电源状态"), 96, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("远程桌面"), 144, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("远程同步桌面"), 120, Qt::AlignHCenter);
    lvComputers->AddColumn(QStringLiteral("端口"), 80, Qt::AlignHCenter);
    lvComputers->OnCustomDrawSubItem = [](const QTreeWidgetItem*, int c) {
        TZTListView::CellStyle s;
        s.custom = true;
        // The columns from Rdp through Ports are drawn blue and underlined as links.
        const bool link = c >= pcols::Rdp && c <= pcols::Ports;
        s.color = link ? QColor(0, 0, 0xFF) : QColor(Qt::black);
        s.underline = link;
        return s;
    };
    lvComputers->IsLinkCell = [this](const QTreeWidgetItem*, int c) {
        // Link cells respond only while btnRefresh is enabled, so not while btnRefreshClick has
        // the buttons disabled.
        return btnRefresh->isEnabled() && c >= pcols::Rdp && c <= pcols::Ports;
    };
    connect(lvComputers->header(), &QHeaderView::sectionClicked, this, &TfrmMain::ColumnClick);
    connect(lvComputers, &TZTListView::OnColumnResized, this, [this](int) { SaveColumnWidths(); });
    connect(lvComputers, &TZTListView::MouseDown, this, [this](Qt::MouseButton b, const QPoint&) {
        if (b == Qt::RightButton)
            pmComputer->popup(QCursor::pos());
    });
    connect(lvComputers, &TZTListView::Click, this, [this](const QPoint& pos) {
        const TZTListView::HitInfo hit = lvComputers->HitTest(pos);
        if (hit.item)
            OpenCell(lvComputers->indexOfTopLevelItem(hit.item), hit.column);
    });

    btnPowerOn = NamedButton(central, "btnPowerOn", QStringLiteral("开机"));
    btnPowerOff = NamedButton(central, "btnPowerOff", QStringLiteral("关机"));
    btnHardPowerOff = NamedButton(central, "btnHardPowerOff", QStringLiteral("关闭电源（虚拟机）"));
    btnReset = NamedButton(central, "btnReset", QStringLiteral("断电重启（虚拟机）"));
    btnRefresh = NamedButton(central, "btnRefresh", QStringLiteral("刷新"));
    btnClose = NamedButton(central, "btnClose", QStringLiteral("退出"));
    btnWeb = NamedButton(central, "btnWeb", QStringLiteral("访问设备管理页面"));
    AddButtonRow(vbox, {btnPowerOn, btnPowerOff, btnHardPowerOff, btnReset, btnRefresh}, {btnWeb, btnClose});

    connect(btnPowerOn, &QPushButton::clicked, this, [this] {
        // Power on is the only command without a question and the only one sent last-to-first.
        Power(btnPowerOn, QStringLiteral("poweron"), {},
              QStringLiteral("发送开机命令成功。\r\n\r\n注：计算机必须满足以下条件才支持远程开机功能\r\n"
                             "1. BIOS 必须打开 Wake On Lan\r\n2. 网卡电源管理允许网卡唤醒计算机\r\n"
                             "详细设置过程请参考使用说明手册\r\n"),
              true);
    });
    connect(btnPowerOff, &QPushButton::clicked, this, [this] {
        Power(btnPowerOff, QStringLiteral("poweroff"),
              QStringLiteral("你真的要关闭选择的计算机吗？\r\n\r\n注：计算机必须安装Halvex被控端才支持远程关机功能"),
              QStringLiteral("发送关机命令成功。"), false);
    });
    connect(btnHardPowerOff, &QPushButton::clicked, this, [this] {
        Power(btnHardPowerOff, QStringLiteral("hardpoweroff"),
              QStringLiteral("你真的要关闭选择计算机的电源吗？计算机正在运行的程序中那些尚未保存的数据有可能都会丢失。"),
              QStringLiteral("发送关闭电源（虚拟机）命令成功。"), false);
    });
    connect(btnReset, &QPushButton::clicked, this, [this] {
        Power(btnReset, QStringLiteral("reset"),
              QStringLiteral("你是否要重启选择的计算机？计算机正在运行的程序中那些尚未保存的数据有可能都会丢失"),
              QStringLiteral("发送断电重启（虚拟机）命令成功。"), false);
    });
    connect(btnRefresh, &QPushButton::clicked, this, &TfrmMain::btnRefreshClick);
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
    connect(btnWeb, &QPushButton::clicked, this, [this] {
        if (ctx_)
            OpenUrlReported(this, QUrl(WebHost(ctx_->services())));
    });

    pmComputer = new QMenu(this);
    pmComputer->setObjectName(QStringLiteral("pmComputer"));
    QAction* all = pmComputer->addAction(QStringLiteral("选择全部计算机"));
    all->setObjectName(QStringLiteral("miSelectAll"));
    QAction* none = pmComputer->addAction(QStringLiteral("取消选择"));
    none->setObjectName(QStringLiteral("miUnselect"));
    connect(all, &QAction::triggered, this, [this] { lvComputers->SetAllChecked(true); });
    connect(none, &QAction::triggered, this, [this] { lvComputers->SetAllChecked(false); });

    // The seven panels are label/value pairs for user (1), device (3) and model (5), followed by
    // the status panel.
    sbar = AddStatusPanels(this, {{"当前用户", 70}, {"", 60}, {"设备", 40}, {"", 100}, {"设备型号", 68}, {"", 40},
                                  {"", 50}},
                           statusPanel_, panels_);

    tmRefresh = new QTimer(this);
    tmRefresh->setObjectName(QStringLiteral("tmRefresh"));
    // Ticks every 3000 ms, but tmRefreshTimer stops the timer for each call and starts it again
    // afterwards.
    tmRefresh->setInterval(3000);
    connect(tmRefresh, &QTimer::timeout, this, &TfrmMain::tmRefreshTimer);
}

bool TfrmMain::Startup()
{
    SetDebugMode(false);
    // Tunnels left by an earlier run (only this user's processes).
    EndProcesses(kDuctlink);
    const QString dir = LocalAppDataPath() + QStringLiteral("/zantro");
    // A folder that cannot be created ends the startup with a platform::Error.
    if (!QDir().mkpath(dir))
        throw platform::Error(QStringLiteral("I/O error: cannot create folder %1").arg(dir));
    ctx_ = std::make_unique<TPortContext>(dir);
    ctx_->LoadHosts();
    TVoltariServices& s = ctx_->services();
    s.OnSessionTimeout = [this](TVoltariServices* sender) { HandleSessionTimeout(sender); };
    s.SetStatusText = [this](const QString& t) { SetStatusText(t); };
    ctx_->tunnels().owner = this;
    setWindowTitle(kTitle + QStringLiteral(" v") + GetAppVersionStr());
    platform::setApplicationTitle(kTitle, kTitle);
    SetPanelText(5, kUnknown);
    // A failed or abandoned login ends the tunnels, emits programEnded and returns false without
    // building the list.
    if (!RunLogin(false)) {
        ctx_->tunnels().EndAll();
        endProgram();
        return false;
    }
    AfterLogin();
    return true;
}

bool TfrmMain::RunLogin(bool sessionTimeout)
{
    // The window is not yet shown at startup, and is hidden during a re-login, so in both cases
    // the dialog gets no parent.
    TfrmLogin dlg(*ctx_, isVisible() ? this : nullptr);
    dlg.ShowSessionTimeout(sessionTimeout);
    dlg.OnLoggedIn = [this](const QString& user, const QString& device, const QString& boxType) {
        SetPanelText(1, user);
        SetPanelText(3, device);
        if (!boxType.isEmpty())
            SetPanelText(5, boxType);
    };
    dlg.OnCloudServer = [this](const QString& host) { InsertCloudPanels(host); };
    dlg.OnAdminButton = [this](bool visible) { btnWeb->setVisible(visible); };
    loginDialog_ = &dlg;
    if (OnLoginDialog)
        OnLoginDialog(dlg);
    const int result = dlg.exec();
    loginDialog_ = nullptr;
    // The tunnels go back to the main window before the dialog is destroyed.
    ctx_->tunnels().owner = this;
    return result == 1;
}

void TfrmMain::AfterLogin()
{
    RefreshComputers();
    // The stored size never goes below the minimum: a saved width smaller than MinWidth becomes
    // MinWidth.
    resize(qMax(MinWidth, ctx_->ini().readInteger(kSystem, QStringLiteral("FormWidth"), MinWidth)),
           qMax(MinHeight, ctx_->ini().readInteger(kSystem, QStringLiteral("FormHeight"), MinHeight)));
    ApplyColumnWidths(*lvComputers, ctx_->ini().readString(kSystem, QStringLiteral("columnsWidth")), 4000);
    // Sorts by name once there are rows. If FSortColumn is already 0, this reverses the order
    // instead.
    if (lvComputers->topLevelItemCount() > 0)
        ColumnClick(0);
    // From here on, the destructor saves the window size.
    setUpDone_ = true;
}

void TfrmMain::InsertCloudPanels(const QString& host)
{
    // statusPanel_ is 6 only before the first insertion; afterwards it is 8, so a later login adds
    // nothing.
    if (statusPanel_ != 6)
        return;   // already inserted by an earlier login
    auto* a = new QLabel(QStringLiteral("云服务器"), sbar);
    a->setMinimumWidth(68);
    auto* b = new QLabel(host, sbar);
    b->setMinimumWidth(100);
    for (QLabel* l : {a, b})
        l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // The cloud label and host go in at positions 6 and 7, pushing the status panel to 8. The
    // object names are then renumbered so that sbarPanelN matches each panel's position.
    panels_.insert(6, a);
    panels_.insert(7, b);
    sbar->insertWidget(6, a);
    sbar->insertWidget(7, b);
    statusPanel_ = 8;
    for (int i = 0; i < panels_.size(); ++i)
        panels_[i]->setObjectName(QStringLiteral("sbarPanel%1").arg(i));
}

void TfrmMain::SetStatusText(const QString& text)
{
    SetPanelText(statusPanel_, text);
}

QString TfrmMain::PanelText(int index) const
{
    return PanelTextOf(panels_, index);
}

int TfrmMain::PanelCount() const
{
    return panels_.size();
}

void TfrmMain::SetPanelText(int index, const QString& text)
{
    SetPanelTextOf(panels_, index, text);
}

const TComputer* TfrmMain::ComputerOf(const QTreeWidgetItem* item) const
{
    if (!item)
        return nullptr;
    const qulonglong index = item->data(0, Qt::UserRole).toULongLong();
    // The stored index is checked against the list, so an out-of-range index gives nullptr instead
    // of a stale pointer.
    return index < computerList.size() ? computerList[index].get() : nullptr;
}

void TfrmMain::RefreshComputers()
{
    // Without a session the current list is kept as it is.
    if (!ctx_ || ctx_->services().SessionId().isEmpty())
        return;
    lvComputers->setUpdatesEnabled(false);
    // The list is emptied before the call, so a failed call leaves an empty list.
    lvComputers->clear();
    computerList.clear();
    const auto reply = ctx_->services().Call(
        QStringLiteral("get_computers"), PostValues({{QStringLiteral("session_id"), ctx_->services().SessionId()}}));
    if (reply && reply->value(QStringLiteral("data")).isArray()) {
        QList<QTreeWidgetItem*> rows;
        for (const QJsonValue& v : reply->value(QStringLiteral("data")).toArray()) {
            if (!v.isObject())
                continue;
            const QJsonObject o = v.toObject();
            auto c = std::make_unique<TComputer>();
            c->id = JsonInt(o.value(QStringLiteral("id")));
            c->vncport = JsonInt(o.value(QStringLiteral("vncport")));
            c->rdpport = JsonInt(o.value(QStringLiteral("rdpport")));
            const QString ip = JsonStr(o.value(QStringLiteral("ip")));
            QTreeWidgetItem* row = lvComputers->NewItem(
                JsonStr(o.value(QStringLiteral("name"))),
                {ip == QLatin1String("null") ? kNotSet : ip, PowerText(o.value(QStringLiteral("powerstatus"))),
                 QStringLiteral("windows 虚拟桌面"), QStringLiteral("同步虚拟桌面"), QStringLiteral("端口列表")});
            // The stored index is the computer's position in computerList, taken just before it is
            // appended.
            row->setData(0, Qt::UserRole, qulonglong(computerList.size()));
            computerList.push_back(std::move(c));
            rows << row;
        }
        lvComputers->addTopLevelItems(rows);
    }
    lvComputers->setUpdatesEnabled(true);
}

void TfrmMain::tmRefreshTimer()
{
    // Stopped during the call, so the next 3 s count from the end of this one.
    tmRefresh->stop();
    const auto reply = ctx_->services().Call(
        QStringLiteral("session_is_timeout"), PostValues({{QStringLiteral("session_id"), ctx_->services().SessionId()}}));
    if (reply) {
        const QJsonArray states =
            reply->value(QStringLiteral("data")).toObject().value(QStringLiteral("powerstatus")).toArray();
        // Each row is compared with every state that has the same cid, and the text is set only
        // when it changes.
        for (int i = lvComputers->topLevelItemCount() - 1; i >= 0; --i) {
            QTreeWidgetItem* row = lvComputers->topLevelItem(i);
            const TComputer* c = ComputerOf(row);
            if (!c)
                continue;
            for (const QJsonValue& v : states) {
                const QJsonObject o = v.toObject();
                if (JsonInt(o.value(QStringLiteral("cid"))) != c->id)
                    continue;
                const QString text = PowerText(o.value(QStringLiteral("powerstatus")));
                if (row->text(pcols::Power) != text)
                    row->setText(pcols::Power, text);
            }
        }
    }
    // A re-login or the closing window may have run meanwhile.
    if (!closed_ && !reloggingIn_ && isVisible())
        tmRefresh->start();
}

void TfrmMain::btnRefreshClick()
{
    btnRefresh->setEnabled(false);
    btnPowerOn->setEnabled(false);
    btnPowerOff->setEnabled(false);
    tmRefresh->stop();
    RefreshComputers();
    btnRefresh->setEnabled(true);
    btnPowerOn->setEnabled(true);
    btnPowerOff->setEnabled(true);
    if (!closed_)
        tmRefresh->start();
}

void TfrmMain::Power(QPushButton* button, const QString& method, const QString& question, const QString& done,
                     bool lastToFirst)
{
    // The button stays disabled for the whole command, and each return path enables it again.
    button->setEnabled(false);
    const QList<QTreeWidgetItem*> rows = lvComputers->checkedRows();
    if (rows.isEmpty()) {
        platform::showMessage(this, QStringLiteral("信息"), QStringLiteral("请先选择机器。"),
                              platform::MsgIcon::Information);
        button->setEnabled(true);
        return;
    }
    if (!question.isEmpty() && !platform::askYesNo(this, QStringLiteral("询问"), question)) {
        button->setEnabled(true);
        return;
    }
    QList<qint32> ids;
    for (QTreeWidgetItem* r : rows)
        if (const TComputer* c = ComputerOf(r))
            ids << c->id;
    if (lastToFirst)
        std::reverse(ids.begin(), ids.end());
    // The call results are not checked; the done message appears after every call has returned.
    for (qint32 id : ids)
        ctx_->services().Call(method, PostValues({{QStringLiteral("session_id"), ctx_->services().SessionId()},
                                                  {QStringLiteral("computer_id"), QString::number(id)}}));
    platform::showMessage(this, QStringLiteral("信息"), done, platform::MsgIcon::Information);
    button->setEnabled(true);
}

void TfrmMain::OpenCell(int row, int column)
{
    QTreeWidgetItem* item = lvComputers->topLevelItem(row);
    // Rows without a computer behind them are ignored.
    if (!item || !ComputerOf(item))
        return;
    if (column == pcols::Rdp || column == pcols::Sync)
        OpenDesktop(item, column == pcols::Rdp);
    else if (column == pcols::Ports)
        ShowPorts(item);
}

bool TfrmMain::ForwardOf(const TComputer& c, const QString& cport, const QString& missingText, QString* host,
                         QString* port)
{
    const auto reply = GetPorts(ctx_->services(), QString::number(c.id), this);
    QString localport;
    bool found = false;
    if (reply) {
        // Takes the localport of the first entry whose cport equals the wanted port ("3389" or
        // "5900"). No reply or no match shows missingText.
        for (const QJsonValue& v : reply->value(QStringLiteral("data")).toArray()) {
            const QJsonObject o = v.toObject();
            if (JsonStr(o.value(QStringLiteral("cport"))) == cport) {
                localport = JsonStr(o.value(QStringLiteral("localport")));
                found = true;
                break;
            }
        }
    }
    if (!found) {
        platform::showMessage(this, QStringLiteral("提示"), missingText, platform::MsgIcon::Information);
        return false;
    }
    PortFlavour& pf = ctx_->port();
    // In port-forward mode, the host is the services host and the port comes from the port
    // service. Otherwise a tunnel is started to the box's local port, and the services host is
    // used, which the cloud login set to 127.0.0.1.
    if (ctx_->PortForwardMode()) {
        *host = ctx_->services().Host();
        *port = GetCloudPort(ctx_->cloud(), ctx_->services().Host(), ctx_->services().BoxId(), localport, this);
    } else {
        const int local = ctx_->tunnels().StartTunnel(pf.BoxCloudIP, localport, pf.BoxCloudServer);
        if (local == 0)
            return false;   // the tunnel has told the user why
        *port = QString::number(local);
        *host = ctx_->services().Host();
    }
    return true;
}

void TfrmMain::OpenDesktop(QTreeWidgetItem* item, bool rdp)
{
    // The copy stays valid even if computerList is rebuilt during the calls below.
    const TComputer c = *ComputerOf(item);
    if (item->text(pcols::Ip) == kNotSet) {
        platform::showMessage(this, QStringLiteral("提示"),
                              rdp ? QStringLiteral("你还没有为这台机器配置 IP 地址.")
                                  : QStringLiteral("你还没有为这台机器配置 IP 地址。"),
                              platform::MsgIcon::Information);
        return;
    }
    QString host;
    QString port;
    // A direct login connects to DeviceHost with the computer's stored RDP or VNC port.
    if (!ctx_->services().IsProxy()) {
        host = DeviceHost(ctx_->services());
        port = QString::number(rdp ? c.rdpport : c.vncport);
    } else if (!ForwardOf(c, rdp ? QStringLiteral("3389") : QStringLiteral("5900"),
                          rdp ? QStringLiteral("你还没有为这台机器配置远程桌面端口: 3389.")
                              : QStringLiteral("你还没有为这台机器配置远程同步桌面端口: 5900."),
                          &host, &port)) {
        return;
    }
    // Nothing is launched until the port accepts a connection.
    if (!CheckPortFn(host, port)) {
        platform::showMessage(this, QStringLiteral("错误"),
                              (rdp ? QStringLiteral("远程 Windows 虚拟桌面连接失败: ")
                                   : QStringLiteral("远程同步桌面连接失败: "))
                                  + host + QLatin1Char(':') + port,
                              platform::MsgIcon::Error);
        return;
    }
    if (rdp)
        StartRdp(c.id, host + QLatin1Char(':') + port);
    else
        StartProgramReported(this, platform::siblingProgram(QStringLiteral("syncview.exe")),
                             {host + QLatin1Char(':') + port});
}

void TfrmMain::StartRdp(qint32 computerId, const QString& target)
{
    const auto reply = ctx_->services().Call(QStringLiteral("querycomputerFT"),
                                             PostValues({{QStringLiteral("session_id"), ctx_->services().SessionId()},
                                                         {QStringLiteral("computer_id"), QString::number(computerId)}}));
    // File transfer is on only when "filetransfer" is exactly "1".
    const bool fileTransfer = reply
        && JsonStr(reply->value(QStringLiteral("data")).toObject().value(QStringLiteral("filetransfer")))
               == QLatin1String("1");
    try {
        // Without file transfer, the RDP text loses drive redirection and has printer and
        // clipboard redirection turned off. With it, the text is left unchanged.
        RDP(target, [fileTransfer](QString& text) {
            if (fileTransfer)
                return;
            text.replace(QLatin1String("drivestoredirect:s:*"), QString());
            text.replace(QLatin1String("redirectprinters:i:1"), QLatin1String("redirectprinters:i:0"));
            text.replace(QLatin1String("redirectclipboard:i:1"), QLatin1String("redirectclipboard:i:0"));
        });
    } catch (const platform::Error& e) {
        platform::showMessage(this, QStringLiteral("错误"), e.text, platform::MsgIcon::Error);
    }
}

void TfrmMain::ShowPorts(QTreeWidgetItem* item)
{
    // OpenCell has already checked that the row has a computer.
    const TComputer* c = ComputerOf(item);
    const QString name = item->text(0);
    const auto reply = GetPorts(ctx_->services(), QString::number(c->id), this);
    if (!reply || !reply->value(QStringLiteral("data")).isArray())
        return;
    const QJsonArray ports = reply->value(QStringLiteral("data")).toArray();
    if (ports.isEmpty()) {
        platform::showMessage(this, QStringLiteral("提示"), QStringLiteral("你还没有为这台机器配置端口."),
                              platform::MsgIcon::Information);
        return;
    }
    TfrmPort frm(*ctx_, this);
    frm.setWindowTitle(name + QStringLiteral(" 端口列表"));
    for (const QJsonValue& v : ports) {
        const QJsonObject o = v.toObject();
        const QString localport = JsonStr(o.value(QStringLiteral("localport")));
        // In port-forward mode each port is mapped to its cloud port, with one request and one
        // waiting window per port.
        const QString forwarded = ctx_->PortForwardMode()
            ? GetCloudPort(ctx_->cloud(), ctx_->services().Host(), ctx_->services().BoxId(), localport, this)
            : localport;
        frm.AddPort(JsonStr(o.value(QStringLiteral("cport"))), forwarded);
    }
    frm.exec();
}

void TfrmMain::SaveColumnWidths()
{
    if (!ctx_)
        return;
    ctx_->ini().writeString(kSystem, QStringLiteral("columnsWidth"), ColumnWidthsText(*lvComputers));
}

void TfrmMain::ColumnClick(int column)
{
    // Clicking the same column reverses the order; a new column keeps the current direction.
    if (column == FSortColumn)
        FSortAscending = !FSortAscending;
    else
        FSortColumn = column;
    lvComputers->SetSortArrow(FSortColumn, FSortAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
    const bool asc = FSortAscending;
    const int col = FSortColumn;
    lvComputers->SortRows([asc, col](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        // The compare is case-insensitive and textual, so "10" sorts before "9".
        const int r = QString::compare(a->text(col), b->text(col), Qt::CaseInsensitive);
        return asc ? r < 0 : r > 0;
    });
}

void TfrmMain::HandleSessionTimeout(TVoltariServices*)
{
    // The guard stops a second time-out during the re-login, or after closing, from starting
    // another login.
    if (reloggingIn_ || closed_)
        return;
    reloggingIn_ = true;
    WriteLog(QStringLiteral("VoltariServicesSessionTimeout"));
    // The order is: tunnels ended, polling stopped, pending calls aborted and the session reset,
    // all before the login dialog shows.
    ctx_->tunnels().EndAll();
    tmRefresh->stop();
    ctx_->services().Abort();
    ctx_->services().Reset();
    hide();
    const bool ok = RunLogin(true);
    reloggingIn_ = false;
    if (ok) {
        show();
        tmRefresh->start();
        RefreshComputers();
    } else {
        // A failed re-login closes the window, and closeEvent does the rest of the shutdown.
        close();
    }
}

void TfrmMain::closeEvent(QCloseEvent* e)
{
    // The shutdown runs once, even if close is requested again.
    if (!closed_) {
        closed_ = true;
        tmRefresh->stop();
        if (ctx_) {
            ctx_->tunnels().EndAll();
            ctx_->services().Abort();
        }
        TVoltariServices::setClosing(true);
        endProgram();
    }
    e->accept();
}

void TfrmMain::endProgram()
{
    // programEnded is emitted only once, whether Startup or closeEvent gets here first.
    if (ended_)
        return;
    ended_ = true;
    emit programEnded();
}
