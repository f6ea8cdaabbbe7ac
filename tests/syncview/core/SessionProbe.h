#pragma once
// The session's protocol steps and state, opened up for the protocol tests:
// they drive a handshake or a message loop step by step on the test's own
// thread and look at what it left behind.

#include "syncview/session/RfbSession.h"

class SessionProbe : public RfbSession {
public:
    using RfbSession::RfbSession;

    using RfbSession::AutoSelectEncoding;
    using RfbSession::EnsureNetworkBuffer;
    using RfbSession::EstablishSession;
    using RfbSession::LoadDSMPlugin;
    using RfbSession::NetworkBufferSize;
    using RfbSession::ResetTransport;
    using RfbSession::UpdateLinkSpeed;
    using RfbSession::WriteExact;

    using RfbSession::m_authChain;
    using RfbSession::m_clearPasswd;
    using RfbSession::m_cmdlnUser;
    using RfbSession::m_decodable;
    using RfbSession::m_desktopName;
    using RfbSession::m_extClipboard;
    using RfbSession::m_extendedServer;
    using RfbSession::m_fb;
    using RfbSession::m_fbHeight;
    using RfbSession::m_fbWidth;
    using RfbSession::m_fileTransferCapable;
    using RfbSession::m_fPluginStreamingIn;
    using RfbSession::m_fPluginStreamingOut;
    using RfbSession::m_fromListener;
    using RfbSession::m_fUsePlugin;
    using RfbSession::m_fUseProxy;
    using RfbSession::m_hasEncPasswd;
    using RfbSession::m_host;
    using RfbSession::m_kbitsPerSecond;
    using RfbSession::m_lastEncoding;
    using RfbSession::m_minorVersion;
    using RfbSession::m_ms_logon;
    using RfbSession::m_needNewFormat;
    using RfbSession::m_opts;
    using RfbSession::m_port;
    using RfbSession::m_proxyhost;
    using RfbSession::m_proxyport;
    using RfbSession::m_reconnectcounter;
    using RfbSession::m_resolve;
    using RfbSession::m_running;
    using RfbSession::m_sock;
    using RfbSession::m_title;
};
