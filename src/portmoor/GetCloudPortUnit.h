#pragma once
// The two cloud services of a box: the cloud directory (which cloud server
// serves a device ID) and the cloud port service (the public port of one of
// the box's ports), and the wait windows of the port client.

#include "common/VoltariServices.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>

class TTlsTrust;

// A caption-less window with the waiting text; its work runs from a 1 ms
// one-shot timer once the window is shown, then the window closes.
class TfrmWaiting : public QDialog {
    Q_OBJECT
public:
    explicit TfrmWaiting(QWidget* parent = nullptr);
    std::function<void()> Work;

protected:
    void showEvent(QShowEvent* e) override;

private:
    bool started_ = false;
};

namespace platform { class HttpPost; }

// Where the cloud services are and how they are trusted.
struct TCloudServices {
    const TTlsTrust* trust = nullptr;
    QString directoryHost;      // host[:port] of "/wol.php"
    int servicePort = 443;      // the cloud port service's HTTPS port

    // Ends the request in flight; the one waiting for it fails quietly.
    void Abort() const;
    // The request in flight and the number of aborts so far, kept by the
    // requests themselves.
    mutable platform::HttpPost* inFlight = nullptr;
    mutable quint64 aborts = 0;
};

struct TBoxLocation {
    // Abandoned: the request was ended by Abort; nothing was shown.
    enum Outcome { Found, NotFound, Failed, Abandoned } outcome = Failed;
    QString cloudServer;   // field 0
    QString boxAddress;    // field 2
    bool portForward = false;
};

// Splits a cloud directory reply: fields at every ":", empty ones kept, a
// last empty field after a trailing ":" dropped.
QStringList SplitDirectoryReply(const QString& reply);
// Asks the cloud directory for boxId. Shows the messages of a failed query
// ("云服务器没有找到 ..." / "出错: 不能连接云服务。").
TBoxLocation QueryBox(const TCloudServices& cloud, const QString& boxId, QWidget* owner);

class TfrmGetCloudPort : public TfrmWaiting {
    Q_OBJECT
public:
    explicit TfrmGetCloudPort(const TCloudServices& cloud, QWidget* parent = nullptr);
    QString cloud_server;
    QString box_id;
    QString box_port;
    QString CloudPort;

private:
    void Fetch();
    const TCloudServices& cloud_;
};

// The public port of box_port, empty on failure (the reason has been shown).
QString GetCloudPort(const TCloudServices& cloud, const QString& cloudServer, const QString& boxId,
                     const QString& boxPort, QWidget* parent = nullptr);

class TfrmGetPorts : public TfrmWaiting {
    Q_OBJECT
public:
    TfrmGetPorts(TVoltariServices& services, QWidget* parent = nullptr);
    QString computer_id;
    TVoltariServices::Reply Result;

private:
    TVoltariServices& services_;
};

// The "get_ports" reply for a computer, or none.
TVoltariServices::Reply GetPorts(TVoltariServices& services, const QString& computerId, QWidget* parent = nullptr);
