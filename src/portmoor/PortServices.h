#pragma once
// The port client's form of the call layer: "https://" + host (+ ":" + port
// in the cloud modes) + "/vt.php?method=" + method, only "0" passes, other
// codes show "data", and in cloud tunnel mode a tunnel that keeps refusing
// connections is replaced before the next call.

#include "common/VoltariServices.h"
#include "portmoor/PortSettings.h"

#include <functional>

class PortFlavour : public ServicesFlavour {
public:
    explicit PortFlavour(const TTlsTrust& trust) : trust_(trust) {}

    QUrl scriptAddress(const TVoltariServices& s, const QString& method) const override;
    bool passesThrough(const QString&) const override { return false; }
    QString errorTextMember() const override { return QStringLiteral("data"); }
    bool beforeCall(TVoltariServices& s) override;
    void afterStatusFailure(TVoltariServices& s, const QString& message) override;
    void setupClient(platform::HttpPost& client) override;

    QString Port;             // appended to the host in the cloud modes
    QString BoxCloudServer;   // cloud server host
    QString BoxCloudIP;       // the box's address as seen from the cloud server
    bool IsPortForward = false;
    QString BoxType;
    QString BoxServicePort = QStringLiteral("443");   // the tunnel's remote port

    // The tunnel starter and the silent connect test (Tunnel unit).
    std::function<int(const QString& host, const QString& port, const QString& server)> StartTunnel;
    std::function<bool(const QString& host, const QString& port)> CanConnect;

private:
    const TTlsTrust& trust_;
};

// The port client's part of a services object made with a PortFlavour.
PortFlavour& PortOf(TVoltariServices& s);
const PortFlavour& PortOf(const TVoltariServices& s);
// "https://" + Host, followed by ":" + Port in the cloud modes.
QString WebHost(const TVoltariServices& s);
// The address of the box's computers' ports: Host, without the ":port" a
// user may have typed for the management service in direct mode.
QString DeviceHost(const TVoltariServices& s);
// The transport failure of a refused connection (the platform's 10061).
bool IsConnectionRefused(const QString& message);
