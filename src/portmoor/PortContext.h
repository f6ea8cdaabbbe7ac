#pragma once
// What the port client's windows share for one run: settings, TLS trust,
// the call layer, the tunnels and the saved-login list.

#include "common/VoltariServices.h"
#include "platform/IniFile.h"
#include "portmoor/GetCloudPortUnit.h"
#include "portmoor/PortServices.h"
#include "portmoor/PortSettings.h"
#include "portmoor/TunnelUnit.h"

#include <QString>
#include <QStringList>
#include <memory>

class TPortContext {
public:
    // appDataDir: the folder of "zantro.ini" and "host.txt" (must exist).
    explicit TPortContext(const QString& appDataDir);
    ~TPortContext();

    TVoltariServices& services() { return *services_; }
    PortFlavour& port() { return PortOf(*services_); }
    TTunnels& tunnels() { return *tunnels_; }
    platform::IniFile& ini() { return *ini_; }
    const TPortSettings& settings() const { return settings_; }
    const TCloudServices& cloud() const { return cloud_; }

    // Cloud tunnel mode: server reached through a tunnel of our own.
    bool TunnelMode() const;
    // Cloud port-forward mode.
    bool PortForwardMode() const;

    // The saved-login list ("host.txt"), one "server=user:scrambled" line each.
    QStringList hosts;
    QString hostsPath;
    bool LoadHosts();
    bool SaveHosts() const;

private:
    std::unique_ptr<platform::IniFile> ini_;
    TPortSettings settings_;
    TTlsTrust trust_;
    TCloudServices cloud_;
    std::unique_ptr<TTunnels> tunnels_;
    std::unique_ptr<TVoltariServices> services_;
};
