/*
 * Loads the port client's settings from the "system" section of the settings file, with
 * environment variables and built-in defaults as fallbacks. It also builds one TLS configuration,
 * the system store plus an optional PEM file, which Apply copies into each HTTPS request.
 */
#include "portmoor/PortSettings.h"

#include "platform/IniFile.h"

#include <QNetworkRequest>
#include <QSslCertificate>

namespace {
const QString kSystem = QStringLiteral("system");
}

void TPortSettings::Load(const platform::IniFile& ini)
{
    // Deployment settings: the settings file first, then the environment
    // (which is how the demo points every program at its own services).
    const auto text = [&ini](const char* key, const char* env, const QString& def) {
        // For each key the settings-file value wins, then a non-empty environment variable, then
        // the field's current value. For example, SSHPort missing from the file with the variable
        // set to " 2222 " gives "2222"; with neither set it stays "8022".
        const QString e = qEnvironmentVariable(env).trimmed();
        return ini.readString(kSystem, QLatin1String(key), e.isEmpty() ? def : e).trimmed();
    };
    SSHTimeoutCounter = ini.readInteger(kSystem, QStringLiteral("SSHTimeoutCounter"), 5);
    ZTDEBUG = ini.readBool(kSystem, QStringLiteral("ZTDEBUG"), false);
    SSHPort = text("SSHPort", "ZANTRO_SSH_PORT", SSHPort);
    SSHUser = text("SSHUser", "ZANTRO_SSH_USER", SSHUser);
    SSHKeyFile = text("SSHKeyFile", "ZANTRO_SSH_KEY_FILE", SSHKeyFile);
    SSHHostKey = text("SSHHostKey", "ZANTRO_SSH_HOST_KEY", QString());
    CloudDirectory = text("CloudDirectory", "ZANTRO_CLOUD_DIRECTORY", CloudDirectory);
    bool ok = false;
    const int servicePort = text("CloudServicePort", "ZANTRO_CLOUD_SERVICE_PORT", QString()).toInt(&ok);
    // Non-numeric or out-of-range text keeps the previous value, so "abc" or "70000" leaves 443.
    if (ok && servicePort > 0 && servicePort < 65536)
        CloudServicePort = servicePort;
    BoxServicePort = text("BoxServicePort", "ZANTRO_BOX_SERVICE_PORT", BoxServicePort);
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
    // Each call starts over from the default, so repeated calls do not pile up certificates. A
    // file with no PEM certificate leaves only the system store and returns false.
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
