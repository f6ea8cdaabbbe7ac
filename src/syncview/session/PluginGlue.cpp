// Where the connection meets the data-stream plugin: loading and configuring
// it, restoring what the socket delivers and transforming what is sent.

#include "syncview/session/RfbSession.h"
#include "syncview/session/GuiCall.h"
#include "syncview/log/VNCLog.h"
#include "syncview/options/vncauth.h"
#include "syncview/plugin/DSMPlugin.h"

#include "platform/Prompter.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace {
// The transformed form of one block; as large as the network buffer may grow.
constexpr int kMaxPluginBlock = 104857600 + 65536;
}

bool RfbSession::PluginInterfaceExists() const
{
    return m_pDSMPlugin && m_pDSMPlugin->IsEnabled() && m_pDSMPlugin->Interface();
}

void RfbSession::LoadDSMPlugin(bool reload)
{
    if (!m_opts.m_fUseDSMPlugin)
        return;
    if (!m_pDSMPlugin)
        m_pDSMPlugin = new CDSMPlugin();
    RunOnGuiThread([&] { m_pDSMPlugin->LoadPlugin(m_opts, reload, nullptr); });
}

void RfbSession::ConfigureDSMPlugin()
{
    m_fUsePlugin = false;
    if (!m_pDSMPlugin) {
        vnclog.Print(0, "DSMPlugin not enabled\n");
        return;
    }
    QString password = QString::fromLatin1(m_clearPasswd);
    if (password.isEmpty() && m_hasEncPasswd)
        password = QString::fromLatin1(vncauth::DecryptPassword(vncauth::Block8(m_encPasswd)));
    auto ask = [this]() -> std::optional<QString> {
        QString caption = QStringLiteral("同步桌面账户验证   %1:%2").arg(m_host).arg(m_port);
        return RunOnGuiThread([&] {
            return platform::Prompter::current().input(nullptr, caption, QStringLiteral("Password:"), QString(), true);
        });
    };
    auto log = [](const QString& text) { vnclog.Print(0, "%s", text.toLocal8Bit().constData()); };
    auto result = m_pDSMPlugin->ConfigurePlugin(password, ask, log);
    vncauth::Wipe(password);
    switch (result) {
    case CDSMPlugin::ConfigResult::NotEnabled:
        return;
    case CDSMPlugin::ConfigResult::Cancelled:
        throw QuietException("Authentication cancelled");
    case CDSMPlugin::ConfigResult::Failed:
        throw ErrorException(CDSMPlugin::kConfigureError, CDSMPlugin::kConfigureErrorCode);
    case CDSMPlugin::ConfigResult::Configured:
        m_fUsePlugin = true;
        break;
    }
}

void RfbSession::EnablePluginRestore()
{
    // Plugin streaming: the socket stream restores whatever arrives, in
    // pieces of any size.
    if (!fis || !m_fUsePlugin || !m_pDSMPlugin)
        return;
    CDSMPlugin* plugin = m_pDSMPlugin;
    fis->setRestoreHook([plugin](const uint8_t* raw, int len, std::vector<uint8_t>& restored) {
        QByteArray out;
        if (!plugin->RestoreBlock(raw, len, out))
            return false;
        restored.assign(out.begin(), out.end());
        return true;
    });
}

void RfbSession::ReadPluginBlock(uint8_t* dest, int bytes)
{
    // The plugin's lock is not held while the socket is waited on: a writer
    // transforming under it would otherwise wait for the server.
    if (!m_pDSMPlugin)
        throw ErrorException("WriteExact: DSMPlugin-RestoreBuffer Alloc Error.");
    int transformedLen = 0;
    uint8_t* raw = m_pDSMPlugin->RestoreBufferStep1(bytes, &transformedLen);
    if (!raw || transformedLen < 0 || transformedLen > kMaxPluginBlock) {
        vnclog.Print(0, "WriteExact: DSMPlugin-RestoreBuffer Alloc Error.\n");
        throw ErrorException("WriteExact: DSMPlugin-RestoreBuffer Alloc Error.");
    }
    fis->readBlock(raw, transformedLen);
    // The restored form is never longer than the transformed one.
    m_restoreScratch.resize(size_t(std::max(transformedLen, bytes)));
    int restored = m_pDSMPlugin->RestoreBufferStep2(m_restoreScratch.data(), transformedLen);
    if (restored != bytes) {
        vnclog.Print(0, "WriteExact: DSMPlugin-RestoreBuffer Error.\n");
        throw ErrorException("WriteExact: DSMPlugin-RestoreBuffer Error.");
    }
    memcpy(dest, m_restoreScratch.data(), size_t(bytes));
}

bool RfbSession::PluginTransform(const uint8_t* data, int len, QByteArray& out)
{
    if (!m_fUsePlugin || !m_pDSMPlugin || !m_pDSMPlugin->IsEnabled())
        return false;
    if (!m_pDSMPlugin->TransformBuffer(data, len, out)) {
        vnclog.Print(0, "WriteExact: DSMPlugin-TransformBuffer Error.\n");
        throw ErrorException("WriteExact: DSMPlugin-TransformBuffer Error.");
    }
    return true;
}

void RfbSession::DeletePlugin()
{
    delete m_pDSMPlugin;
    m_pDSMPlugin = nullptr;
}
