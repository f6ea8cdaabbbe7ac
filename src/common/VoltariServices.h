#pragma once
// The management-server client of the console and the port client: one
// object per process holds the session and a pool of HTTP clients, and turns
// the server's reply envelope into either a reply object for the caller or a
// message to the user. Callers only test whether a reply came back.

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform { class HttpPost; }

class TVoltariServices;

// What differs between the console's and the port client's form of the
// call layer. The console's form is ConsoleFlavour.
class ServicesFlavour {
public:
    virtual ~ServicesFlavour() = default;
    // Full request address of a method.
    virtual QUrl scriptAddress(const TVoltariServices& s, const QString& method) const = 0;
    // Error codes besides "0" whose reply object goes back to the caller.
    virtual bool passesThrough(const QString& error) const = 0;
    // Reply member whose text is shown for any other code.
    virtual QString errorTextMember() const = 0;
    // Runs before a client is taken; false ends the call with no result.
    virtual bool beforeCall(TVoltariServices&) { return true; }
    // Runs after a transport failure went to the status line.
    virtual void afterStatusFailure(TVoltariServices&, const QString& /*message*/) {}
    // Per-client set-up, once when the pool is built (TLS, time-outs).
    virtual void setupClient(platform::HttpPost&) {}
};

// The console: "http://" + host + "/vm/vt4.php?method=" + method; "1003" and
// "9001" go back to the caller; other codes show "errordesc".
class ConsoleFlavour : public ServicesFlavour {
public:
    QUrl scriptAddress(const TVoltariServices& s, const QString& method) const override;
    bool passesThrough(const QString& error) const override;
    QString errorTextMember() const override { return QStringLiteral("errordesc"); }
};

class TVoltariServices {
public:
    static constexpr int PoolSize = 51;
    using Reply = std::optional<QJsonObject>;

    explicit TVoltariServices(std::unique_ptr<ServicesFlavour> flavour = std::make_unique<ConsoleFlavour>());
    ~TVoltariServices();
    TVoltariServices(const TVoltariServices&) = delete;
    TVoltariServices& operator=(const TVoltariServices&) = delete;

    // Sends method with the fields of postValues ("name=value" lines, sent in
    // this order, percent-encoded). Returns the reply object, or nothing when
    // the reason has already been reported (or the program is closing).
    // Throws platform::Error("Please set postValues!") when postValues is empty.
    Reply Call(const QString& method, const QStringList& postValues);

    // Reports a reply the caller cannot use the way Call reports a failed
    // request (message box, or the status line after login).
    void ReportFailure(const QString& message);
    // Identifiers in a reply ("sessionid", "progress", ...) are kept and sent
    // back with later requests: a longer one refuses the whole reply.
    static constexpr int MaxIdentifierLength = 256;

    // Ends every request in flight and frees every client. A call ended this
    // way returns nothing and reports nothing: whoever aborted it knows why.
    void Abort();
    // Back to no session: clears host, session and the port client's ids,
    // switches ExceptionShow on, clears the closing flag, then Abort.
    void Reset();

    // "http://" + Host + "/vm/vt4.php": the console's script address.
    QString FmtHost() const;

    QString Host() const { return FHost; }
    void setHost(const QString& h) { FHost = h; }
    QString SessionId() const { return FSessionId; }
    void setSessionId(const QString& s) { FSessionId = s; }
    QString User() const { return FUser; }
    void setUser(const QString& u) { FUser = u; }
    QString DeviceId() const { return FDeviceId; }
    void setDeviceId(const QString& d) { FDeviceId = d; }
    int ComputerId() const { return FComputerId; }
    void setComputerId(int id) { FComputerId = id; }
    bool IsProxy() const { return FIsProxy; }
    void setIsProxy(bool p) { FIsProxy = p; }
    QString BoxId() const { return FBoxId; }
    void setBoxId(const QString& b) { FBoxId = b; }

    ServicesFlavour& flavour() { return *flavour_; }

    // Raised on "1002" (session timed out) with this object as argument.
    std::function<void(TVoltariServices*)> OnSessionTimeout;
    // The program's status-message line and debug log.
    std::function<void(const QString&)> SetStatusText;
    std::function<void(const QString&)> WriteLog;

    // true: a failed request is reported in a message box; false: on the
    // status-message line.
    bool ExceptionShow = true;
    int error10061Count = 0;

    // Process-wide: set when a main window closes; while set, no failure is shown.
    static bool closing();
    static void setClosing(bool on);

    // Pool inspection (tests, diagnostics).
    bool clientBusy(int index) const;
    platform::HttpPost* client(int index) const;
    // Index of the client used by the last Call that took one, -1 before.
    int lastClientIndex() const { return lastClient_; }
    // Whether the server answered the last Call at all (a refusal counts);
    // false when it could not be reached or sent nothing back.
    bool lastCallAnswered() const { return lastAnswered_; }

    // Replies of at least this many bytes are parsed off the calling thread.
    static constexpr qsizetype ParseOffThreadBytes = 1 << 20;
    // A reply is being parsed off this thread right now.
    bool parsingReply() const { return parsing_ > 0; }

    // The body Call sends for postValues.
    static QByteArray formBody(const QStringList& postValues);

private:
    int takeClient();
    void report(const QString& message);

    std::unique_ptr<ServicesFlavour> flavour_;
    std::vector<platform::HttpPost*> httpClientList;
    std::vector<int> busy_;
    QString FHost;
    QString FSessionId;
    QString FDeviceId;
    int FComputerId = -1;
    bool FIsProxy = false;
    QString FBoxId;
    QString FUser;
    int lastClient_ = -1;
    bool lastAnswered_ = false;
    // Times Abort has run: a call that sees it change was abandoned.
    quint64 aborts_ = 0;
    int parsing_ = 0;
};

// Builds "name=value" lines in order: PostValues{{"u", user}, {"p", pwd}}.
QStringList PostValues(std::initializer_list<std::pair<QString, QString>> fields);
