/*
 * Implements the port flavour's hooks on the shared call layer, and the helpers that build the
 * box's addresses from its host and mode. In cloud tunnel mode, afterStatusFailure counts refused
 * connections, and beforeCall replaces the tunnel once that count passes two.
 */
#include "portmoor/PortServices.h"

#include "platform/HttpPost.h"

#include <QNetworkRequest>

QUrl PortFlavour::scriptAddress(const TVoltariServices& s, const QString& method) const
{
    return QUrl(WebHost(s) + QStringLiteral("/vt.php?method=")
                + QString::fromUtf8(QUrl::toPercentEncoding(method)));
}

bool PortFlavour::beforeCall(TVoltariServices& s)
{
    // Only cloud tunnel mode with a starter and three or more counted refusals restarts the
    // tunnel. A port below 1 fails the call; otherwise the new port replaces Port and resets the
    // count.
    if (!s.IsProxy() || IsPortForward || s.error10061Count <= 2 || !StartTunnel)
        return true;
    const int port = StartTunnel(BoxCloudIP, BoxServicePort, BoxCloudServer);
    if (port < 1)
        return false;
    Port = QString::number(port);
    s.error10061Count = 0;
    return true;
}

void PortFlavour::afterStatusFailure(TVoltariServices& s, const QString& message)
{
    if (!s.IsProxy() || IsPortForward || !IsConnectionRefused(message))
        return;
    // A refusal counts only when the local tunnel port also refuses, or when no connect test is
    // set.
    if (!CanConnect || !CanConnect(QStringLiteral("127.0.0.1"), Port))
        ++s.error10061Count;
}

void PortFlavour::setupClient(platform::HttpPost& client)
{
    const TTlsTrust* trust = &trust_;
    client.setRequestHook([trust](QNetworkRequest& r) { trust->Apply(r); });
}

PortFlavour& PortOf(TVoltariServices& s)
{
    return static_cast<PortFlavour&>(s.flavour());
}

const PortFlavour& PortOf(const TVoltariServices& s)
{
    return PortOf(const_cast<TVoltariServices&>(s));
}

QString WebHost(const TVoltariServices& s)
{
    QString url = QStringLiteral("https://") + s.Host();
    if (s.IsProxy())
        url += QLatin1Char(':') + PortOf(s).Port;
    return url;
}

QString DeviceHost(const TVoltariServices& s)
{
    const QString host = s.Host();
    // In direct mode "box:8443" gives "box"; a host with no colon or with several colons is
    // returned whole.
    if (s.IsProxy() || host.count(QLatin1Char(':')) != 1)
        return host;
    return host.left(host.indexOf(QLatin1Char(':')));
}

bool IsConnectionRefused(const QString& message)
{
    return message.contains(QLatin1String("#10061")) || message.contains(QLatin1String("Connection refused"));
}
