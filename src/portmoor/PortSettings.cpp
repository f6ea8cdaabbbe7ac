#include "portmoor/PortSettings.h"

#include "platform/IniFile.h"

#include <QNetworkRequest>
#include <QSslCertificate>

namespace {
const QString kSystem = QStringLiteral("system");
}

void TPortSettings::Load(const platform::IniFile& ini)
{
    SSHTimeoutCounter = ini.readInteger(kSystem, QStringLiteral("SSHTimeoutCounter"), 5);
    ZTDEBUG = ini.readBool(kSystem, QStringLiteral("ZTDEBUG"), false);
    SSHPort = ini.readString(kSystem, QStringLiteral("SSHPort"), SSHPort).trimmed();
    SSHUser = ini.readString(kSystem, QStringLiteral("SSHUser"), SSHUser).trimmed();
    SSHKeyFile = ini.readString(kSystem, QStringLiteral("SSHKeyFile"), SSHKeyFile).trimmed();
    SSHHostKey = ini.readString(kSystem, QStringLiteral("SSHHostKey")).trimmed();
    CloudDirectory = ini.readString(kSystem, QStringLiteral("CloudDirectory"), CloudDirectory).trimmed();
    CloudServicePort = ini.readInteger(kSystem, QStringLiteral("CloudServicePort"), CloudServicePort);
    BoxServicePort = ini.readString(kSystem, QStringLiteral("BoxServicePort"), BoxServicePort).trimmed();
    TrustedCAFile = ini.readString(kSystem, QStringLiteral("TrustedCAFile"),
                                   qEnvironmentVariable("ZANTRO_CA_FILE")).trimmed();
    QString target = ini.readString(kSystem, QStringLiteral("DiscoveryTarget"),
                                    qEnvironmentVariable("ZANTRO_DISCOVERY")).trimmed();
    if (!target.isEmpty()) {
        // "ADDRESS" or "ADDRESS:PORT" (IPv4 or a name).
        const int colon = target.lastIndexOf(QLatin1Char(':'));
        if (colon > 0 && target.count(QLatin1Char(':')) == 1) {
            bool ok = false;
            const int p = target.mid(colon + 1).toInt(&ok);
            if (ok && p > 0 && p < 65536)
                DiscoveryPort = quint16(p);
            target = target.left(colon);
        }
        DiscoveryAddress = target;
    }
}

bool TTlsTrust::SetTrustedCAFile(const QString& path)
{
    config_ = QSslConfiguration::defaultConfiguration();
    if (path.isEmpty())
        return true;
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certs.isEmpty())
        return false;
    QList<QSslCertificate> cas = config_.caCertificates();
    cas += certs;
    config_.setCaCertificates(cas);
    return true;
}

void TTlsTrust::Apply(QNetworkRequest& request) const
{
    request.setSslConfiguration(config_);
}
