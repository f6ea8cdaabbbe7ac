/*
 * Builds the state the port client's windows share for one run and keeps the saved-login list. The
 * constructor opens the settings file and loads its scramble key and settings. It then sets up TLS
 * trust and the cloud lookup, and creates the tunnels and a call layer whose flavour starts
 * tunnels through them. The destructor ends every tunnel, and the mode queries read the flavour's
 * proxy and port-forward flags.
 */
#include "portmoor/PortContext.h"

#include "common/DebugLog.h"
#include "common/PasswordUnit.h"
#include "platform/PrivateFile.h"
#include "platform/TextFile.h"

#include <QFileInfo>

TPortContext::TPortContext(const QString& appDataDir)
{
    // Both hold scrambled passwords: for this user's eyes only.
    platform::restrictToOwner(appDataDir + QStringLiteral("/zantro.ini"));
    ini_ = std::make_unique<platform::IniFile>(appDataDir + QStringLiteral("/zantro.ini"));
    // The scramble key is read from the file before the settings loaded from that same file.
    LoadScrambleHeaderKey(*ini_);
    settings_.Load(*ini_);
    SetDebugMode(settings_.ZTDEBUG);
    if (!trust_.SetTrustedCAFile(settings_.TrustedCAFile))
        WriteLog(QStringLiteral("no certificate in the trusted CA file ") + settings_.TrustedCAFile);
    cloud_.trust = &trust_;
    cloud_.directoryHost = settings_.CloudDirectory;
    cloud_.servicePort = settings_.CloudServicePort;
    // The tunnels are made before the StartTunnel lambda that calls them is set.
    tunnels_ = std::make_unique<TTunnels>(settings_, ini_.get());
    auto flavour = std::make_unique<PortFlavour>(trust_);
    flavour->BoxServicePort = settings_.BoxServicePort;
    flavour->StartTunnel = [this](const QString& h, const QString& p, const QString& s) {
        // Replacing a dead tunnel after login: the status line tells of it.
        return tunnels_->StartTunnel(h, p, s, false);
    };
    flavour->CanConnect = [](const QString& h, const QString& p) { return CanConnect(h, p); };
    services_ = std::make_unique<TVoltariServices>(std::move(flavour));
    services_->WriteLog = [](const QString& t) { WriteLog(t); };
    hostsPath = appDataDir + QStringLiteral("/host.txt");
}

TPortContext::~TPortContext()
{
    // The tunnels are ended here, before the members are destroyed.
    if (tunnels_)
        tunnels_->EndAll();
}

bool TPortContext::TunnelMode() const
{
    return services_->IsProxy() && !PortOf(*services_).IsPortForward;
}

bool TPortContext::PortForwardMode() const
{
    return services_->IsProxy() && PortOf(*services_).IsPortForward;
}

bool TPortContext::LoadHosts()
{
    // The list is cleared first, so a missing file leaves it empty and returns false.
    hosts.clear();
    if (!QFileInfo::exists(hostsPath))
        return false;
    hosts = platform::readLines(hostsPath);
    return true;
}

bool TPortContext::SaveHosts() const
{
    platform::restrictToOwner(hostsPath);
    return platform::writeLines(hostsPath, hosts);
}
