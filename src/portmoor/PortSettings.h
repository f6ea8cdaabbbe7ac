#pragma once
// The port client's settings ("zantro.ini", section "system") and the TLS
// trust that every HTTPS request of the program uses.

#include <QSslConfiguration>
#include <QString>

class QNetworkRequest;
namespace platform { class IniFile; }

struct TPortSettings {
    int SSHTimeoutCounter = 5;
    bool ZTDEBUG = false;
    // Tunnel program: port, user and key file on the SSH server.
    QString SSHPort = QStringLiteral("8022");
    QString SSHUser = QStringLiteral("client");
    QString SSHKeyFile = QStringLiteral("client.ppk");
    // Expected host key fingerprint of every SSH server; empty: trust on first use.
    QString SSHHostKey;
    // Host (optionally ":port") of the cloud directory.
    QString CloudDirectory = QStringLiteral("cloud.zantro.com");
    // HTTPS port of the cloud port service on a cloud server.
    int CloudServicePort = 443;
    // The box's management port as the cloud server reaches it (tunnel target).
    QString BoxServicePort = QStringLiteral("443");
    // Extra trusted certificate authority (PEM); empty: the system store only.
    QString TrustedCAFile;
    // Discovery target, "ADDRESS[:PORT]".
    QString DiscoveryAddress = QStringLiteral("255.255.255.255");
    quint16 DiscoveryPort = 60889;

    // Reads every key (absent keys keep the defaults). Absent deployment
    // keys come from the environment when set there: ZANTRO_SSH_PORT,
    // ZANTRO_SSH_USER, ZANTRO_SSH_KEY_FILE, ZANTRO_SSH_HOST_KEY,
    // ZANTRO_CLOUD_DIRECTORY, ZANTRO_CLOUD_SERVICE_PORT,
    // ZANTRO_BOX_SERVICE_PORT, ZANTRO_CA_FILE, ZANTRO_DISCOVERY.
    void Load(const platform::IniFile& ini);
};

// System certificate store plus the optional trusted CA file. Certificates
// are always verified.
class TTlsTrust {
public:
    // False when the file is named but holds no certificate.
    bool SetTrustedCAFile(const QString& path);
    void Apply(QNetworkRequest& request) const;
    const QSslConfiguration& Configuration() const { return config_; }

private:
    QSslConfiguration config_ = QSslConfiguration::defaultConfiguration();
};
