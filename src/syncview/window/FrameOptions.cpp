// The frame's commands around the connection's options: the options
// dialog, saving the connection to a file and opening a new viewer.

#include "syncview/window/ClientConnection.h"
#include "syncview/log/VNCLog.h"
#include "syncview/window/FrameWindow.h"
#include "syncview/window/OptionsDialog.h"
#include "platform/Launcher.h"
#include "platform/Prompter.h"
#include <QComboBox>

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QMenu>
#include <QToolBar>

void FrameWindow::ShowOptions()
{
    if (optionsDialog) {
        optionsDialog->raise();
        optionsDialog->activateWindow();
        return;
    }
    // Opening switches Tight on in the connection's record, OK or not.
    cc->Options().m_UseEnc[rfbEncodingTight] = true;
    auto* d = new OptionsDialog(cc->Options(), true, this);
    d->setAttribute(Qt::WA_DeleteOnClose);
    optionsDialog = d;
    // Not exec(): the session goes on painting and may end while the dialog
    // is open; the dialog then goes with this window.
    connect(d, &QDialog::accepted, this, [this, d] { ApplyOptions(d->Options()); });
    d->open();
}

void FrameWindow::ApplyOptions(const VNCOptions& edited)
{
    VNCOptions& o = cc->Options();
    if (edited.m_ViewOnly && !o.m_ViewOnly)
        view->ReleaseKeys();   // held keys go up while input still counts
    if (edited.m_fAutoScaling && !o.m_fAutoScaling) {
        savedScaling = o.m_scaling;
        savedScaleNum = o.m_scale_num;
        savedScaleDen = o.m_scale_den;
    }
    const bool fullScreenChanged = edited.m_FullScreen != isFullScreen();
    const bool serverScaleChanged = edited.m_nServerScale != o.m_nServerScale;
    const QString host = o.m_host_options;
    const int port = o.m_port;
    o = edited;
    o.m_host_options = host;   // the target of a live connection stays
    o.m_port = port;

    toolbar->setHidden(!o.m_ShowToolbar);
    setWindowTitle(cc->Title() + (o.m_ViewOnly ? QStringLiteral(" viewonly") : QString()));
    SyncMenuChecks();
    ShowInputState();
    if (fullScreenChanged)
        SetFullScreen(o.m_FullScreen);
    else
        ApplyScale();
    vnclog.Print(2, "Options changed: encoding %d, colours %d, scale %d/%d, server scale %d\n",
                 o.m_PreferredEncoding, o.m_Use8Bit, o.m_scale_num, o.m_scale_den, o.m_nServerScale);
    cc->session->PostOptions(o);
    if (serverScaleChanged)
        cc->session->PostServerScale(o.m_nServerScale);
}

void FrameWindow::SyncMenuChecks()
{
    const VNCOptions& o = cc->Options();
    const std::pair<int, bool> checks[] = {{cmd::ToggleToolbar, o.m_ShowToolbar},
                                           {cmd::ViewOnly, o.m_ViewOnly},
                                           {cmd::FitWindow, o.m_fAutoScaling},
                                           {cmd::ClipboardToggle, o.m_DisableClipboard},
                                           {cmd::FullColours, o.m_Use8Bit == COLOR_FULL},
                                           {cmd::Colours256, o.m_Use8Bit == COLOR_256}};
    for (const auto& [id, on] : checks)
        if (QAction* a = sysMenu->findChild<QAction*>(QStringLiteral("mnu%1").arg(id)))
            a->setChecked(on);
}

void FrameWindow::SaveConnectionAs()
{
    // The password goes in (scrambled) only when the user says so.
    ConnectionFileData conn;
    conn.host = cc->Options().m_host_options;
    conn.port = cc->Options().m_port;
    conn.proxyHost = cc->Options().m_proxyhost;
    conn.proxyPort = cc->Options().m_proxyport;
    conn.useProxy = cc->Options().m_fUseProxy;
    if (auto pw = cc->session->StoredPassword()) {
        conn.hasPassword = true;
        conn.encPassword = *pw;
    }
    VNCOptions copy = cc->Options();
    if (!copy.SaveConnectionAs(this, conn))
        vnclog.Print(1, "Connection not saved\n");
}

void FrameWindow::NewConnection()
{
    // A new viewer process asks for its target itself.
    const QString program = QCoreApplication::applicationFilePath();
    if (!platform::Launcher::current().start(program, {}))
        vnclog.Print(0, "Could not start a new viewer (%s)\n", qPrintable(program));
}

void FrameWindow::ConnectRecent()
{
    const QString text = recent->currentText().trimmed();
    vnclog.Print(2, "CLICKK %d\n", recent->currentIndex());
    vnclog.Print(2, "CLICKK %s\n", qPrintable(text));
    if (text.isEmpty() || text == QStringLiteral("ID"))
        return;
    std::optional<VNCOptions::ServerAddress> a;
    if (recent->currentIndex() == 0 && text == recent->itemText(0)) {
        // This connection's own target, with its real port.
        a = VNCOptions::ServerAddress{cc->Options().m_host_options, cc->Options().m_port};
    } else {
        // Typed as in the session dialog: host, host:display or host::port;
        // a proxied entry reads "host:port (proxy:port)".
        a = VNCOptions::ParseServerAddress(text.section(u' ', 0, 0));
    }
    // The target goes to the new viewer's command line, where a leading
    // switch character would make it an option.
    if (!a || a->host.startsWith(u'-') || a->host.startsWith(u'/')) {
        platform::Prompter::current().message(this, QStringLiteral("Syncview"),
                                              QStringLiteral("Invalid VNC server specified."),
                                              platform::MsgIcon::Warning, platform::MsgButtons::Ok);
        return;
    }
    const QString program = QCoreApplication::applicationFilePath();
    if (!platform::Launcher::current().start(program, {QStringLiteral("%1::%2").arg(a->host).arg(a->port)}))
        vnclog.Print(0, "Could not start a new viewer (%s)\n", qPrintable(program));
}

void FrameWindow::ApplyRestriction()
{
    if (!cc->Options().m_restricted)
        return;
    // Accelerators stay (the "nohotkeys" option governs them); the menu
    // offers only to close the connection.
    sysMenu->clear();
    QAction* close = sysMenu->addAction(QStringLiteral("关闭连接"));
    close->setObjectName(QStringLiteral("mnu%1").arg(cmd::Close));
    connect(close, &QAction::triggered, this, [this] { Command(cmd::Close); });
}

QScreen* FrameWindow::ChosenScreen() const
{
    // "selectedscreen" counts the monitors from 1, as the session dialog
    // lists them.
    const QList<QScreen*> screens = QGuiApplication::screens();
    const int chosen = cc->Options().m_selectedScreen - 1;
    if (chosen >= 0 && chosen < screens.size())
        return screens[chosen];
    return screen() ? screen() : QGuiApplication::primaryScreen();
}
