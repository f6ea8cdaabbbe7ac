#pragma once

#include "FormCodec.h"
#include "Store.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <memory>
#include <mutex>

namespace mgmt {

class Hypervisor;
class SimulatedHypervisor;
enum class PowerVerb;
struct Caller;

// Outcome of one method: "error" code, a description for failures and the
// payload. The HTTP layer puts them into the envelope of the path that was
// called (description in "errordesc" for the console, in "data" for the
// port client).
struct Result {
    QString error = QStringLiteral("0");
    QString desc;
    QJsonValue data = QString();
    QJsonObject extra;  // further members of a failure reply ("data" of a 1003)
    QByteArray dataText;  // when set: "data" written out already (compact JSON)

    bool ok() const { return error == QLatin1String("0"); }
    static Result success(const QJsonValue& data = QString()) { return {QStringLiteral("0"), {}, data, {}}; }
    static Result failure(const QString& code, const QString& desc) { return {code, desc, QString(), {}}; }
};

// Error codes of our own besides the contract's 1001/1002/1003.
namespace code {
inline const QString badRequest = QStringLiteral("1");   // unknown method, missing or bad field
inline const QString notFound = QStringLiteral("2");
inline const QString refused = QStringLiteral("3");      // conflicts with the current state
inline const QString forbidden = QStringLiteral("4");
inline const QString wrongLogin = QStringLiteral("1001");
inline const QString sessionTimeout = QStringLiteral("1002");
inline const QString loggedInElsewhere = QStringLiteral("1003");
}  // namespace code

struct Disk {
    int port = 0;           // 0 system disk, 4 optical drive
    QString name;
    QString location;
    QString type;
    qint64 logicalSizeMB = 0;
    qint64 usedBytes = 0;
};

struct Machine {
    QString id;
    QString name;
    QString os;
    int status = 0;         // 0 stopped, 1 running
    int cpu = 1;
    int mem = 2048;
    qint64 snapshotTime = 0;
    int vrdePort = 0;
    QString guestIp;
    QString mac;
    QList<Disk> disks;
    QString shareHostPath;
    QString shareName;
    qint64 stopAtMs = 0;    // a guest shutdown in progress ends at this time
    QString hostAddress;    // "vmsip": the address of the host that runs it
};

struct User {
    QString name;
    QString passHash;       // "salt:hex(sha256(salt + password))"
    QStringList vmids;
};

struct Template {
    QString path;
    QString os;
    QString name;
    QString cpu;
    QString memory;
};

struct OsType {
    QString familyId;
    QString familyDescription;
    QString id;
    QString description;
    bool is64Bit = false;
    int recommendedRAM = 0;
    int recommendedHDD = 0;
    int supported = 1;

    // The eight keys as GetOStype and the state file carry them.
    QJsonObject toJson() const
    {
        return QJsonObject{{"familyId", familyId}, {"familyDescription", familyDescription},
                           {"id", id}, {"description", description}, {"is64Bit", is64Bit},
                           {"recommendedRAM", recommendedRAM}, {"recommendedHDD", recommendedHDD},
                           {"supported", supported}};
    }
};

struct FileNode {
    QString name;
    bool isDir = true;
    QList<FileNode> children;
};

struct BoxPort {
    QString cport;
    QString localport;
};

struct BoxComputer {
    int id = 0;
    QString name;
    QString ip;
    int vncport = 0;
    int rdpport = 0;
    int powerstatus = 0;
    QString filetransfer;
    QList<BoxPort> ports;
    qint64 stopAtMs = 0;
};

struct Box {
    QString id;
    QString type;
    QString cloudServer;
    QString address;
    bool portForward = true;
    QMap<QString, int> cloudPorts;   // box port -> public port on the cloud server
    QList<BoxComputer> computers;
};

struct Host {
    QString address = QStringLiteral("127.0.0.1");
    int cpus = 8;
    int memorySize = 32768;
    int baseUsedMB = 2048;
    QString defaultMachineFolder;
};

struct Session {
    QString id;
    QString user;
    QString peer;
    qint64 lastMs = 0;
};

struct Operation {
    QString id;
    QString user;           // who started it: only they or the administrator cancel it
    QString kind;           // deletevm clonevm createvm ExportOVA backupvm restorevm
    QString machineId;      // the machine it works on (delete, export, backup, restore)
    QString name;           // the new machine (clone, create)
    qint64 startMs = 0;
    bool cancelled = false;
    bool finished = false;  // progress reached 100 %
    bool ended = false;     // effects applied
    Machine pending;        // clone and create: the machine to add
};

// A VNC desktop that the data set expects to find: a running machine's
// guest address, or a powered-on computer behind a box.
struct Desktop {
    QString name;
    QString address;
    int port = 5900;
};

struct Options {
    int sessionTimeoutSeconds = 600;
    int opSeconds = 5;
    QString statePath;
    int httpsPort = 0;      // the server's own HTTPS port: the cloud's public port of box port 443
};

// The management server's state and its methods. Thread-safe: every entry
// point takes the one lock.
class Model {
public:
    // Without a hypervisor the machines are simulated (the data set's).
    explicit Model(Options options);
    Model(Options options, std::unique_ptr<Hypervisor> hypervisor);
    ~Model();

    // Loads a data set (the format of a state file). False with a reason when
    // the text is not a usable data set.
    bool load(const QByteArray& json, QString* error);
    QByteArray save() const;
    // Keeps the records in the store at the state path: reads it when it
    // exists; imports a state file of the older JSON form once (kept beside
    // it as PATH.json-imported); otherwise writes the seed into a new store.
    // False when an existing file cannot be used, which is then left alone.
    bool attachStateFile(QString* error);

    void setHttpsPort(int port);
    QList<Desktop> desktops() const;
    void setClock(std::function<qint64()> nowMs);

    // "/vm/vt4.php"
    Result console(const QString& method, const Fields& fields, const QString& peer);
    // "/vt.php"
    Result port(const QString& method, const Fields& fields, const QString& peer);
    // "/wol.php" and "/wolservices/wolservices.php": plain text replies
    QString cloudDirectory(const Fields& fields);
    QString cloudPort(const Fields& fields);

    static QByteArray demoData();
    static QString hashPassword(const QString& password, const QString& salt = {});
    static bool checkPassword(const QString& stored, const QString& password);
    bool checkLogin(const QString& user, const QString& password) const;

private:
    using Handler = Result (Model::*)(const Fields&, const QString&);
    friend struct ConsoleMethods;

    qint64 now() const;
    void advance();
    bool loadRoot(const QJsonObject& root, QString* error);
    QJsonObject saveRoot() const;
    // Under the lock: the records as store rows; without `full` only the sessions.
    Store::Image storeImage(bool full) const;
    bool restoreImage(const Store::Image& image, QString* error);
    bool openStore(const QString& path, bool fresh, QString* error);
    // Runs call under the lock and writes its changes to the store before
    // the reply; a change that cannot be written is undone and refused.
    Result callAndPersist(const std::function<Result()>& call);
    Result consoleLocked(const QString& method, const Fields& fields, const QString& peer, bool provisioningAsked);
    Result portLocked(const QString& method, const Fields& fields, const QString& peer);
    int opPercent(const Operation& op) const;

    Result sessionFor(const Fields& fields, const QString& key, QMap<QString, Session>& table, Session** out);
    bool isAdmin() const { return current_ && current_->user == QLatin1String("admin"); }
    bool mayUse(const Machine& m) const;
    Caller caller() const;
    Machine* machineById(const QString& id);
    Machine* machineByName(const QString& name);
    Machine* machineByIdOrName(const QString& key);
    bool nameTaken(const QString& name) const;
    QString nextMachineId() const;
    int nextVrdePort() const;
    Machine newMachine(const QString& name, const QString& os, int cpu, int mem, int diskGB) const;
    QJsonObject machineJson(const Machine& m) const;
    const FileNode* findPath(const QString& path) const;
    Operation& startOperation(const QString& kind);
    int freeMemoryMB() const;
    QJsonObject hostDetails() const;

    // console methods
    Result login(const Fields&, const QString&);
    Result logout(const Fields&, const QString&);
    Result listvm(const Fields&, const QString&);
    Result hostDetailsGet(const Fields&, const QString&);
    Result meminfoGet(const Fields&, const QString&);
    Result power(const QString& method, const Fields&);
    std::optional<Machine> visibleMachine(const QString& idOrName) const;
    Result backupRestore(const QString& method, const Fields&);
    Result progressget(const Fields&, const QString&);
    Result progresscancel(const Fields&, const QString&);
    Result getvmruntimedata(const Fields&, const QString&);
    Result guestProperties(const Fields&, const QString&);
    Result cancreatevm(const Fields&, const QString&);
    Result checkmultivmname(const Fields&, const QString&);
    Result clonevm(const Fields&, const QString&);
    Result clonevmend(const Fields&, const QString&);
    Result createvm(const Fields&, const QString&);
    Result createvmend(const Fields&, const QString&);
    Result deletevm(const Fields&, const QString&);
    Result exportOva(const Fields&, const QString&);
    Result ovaInfo(const Fields&, const QString&);
    Result ovaDelete(const Fields&, const QString&);
    Result getOsType(const Fields&, const QString&);
    Result isoCreate(const Fields&, const QString&);
    Result mediumGet(const Fields&, const QString&);
    Result addMediumDisk(const Fields&, const QString&);
    Result addDiskToVm(const Fields&, const QString&);
    Result setDisksize(const Fields&, const QString&);
    Result deleteMediumDisk(const Fields&, const QString&);
    Result updatevm(const Fields&, const QString&);
    Result getVmPath(const Fields&, const QString&);
    Result infoVmPath(const Fields&, const QString&);
    Result setVmPath(const Fields&, const QString&);
    Result fileShareGet(const Fields&, const QString&);
    Result fileShare(const Fields&, const QString&);
    Result fileShareRemove(const Fields&, const QString&);
    Result getusers(const Fields&, const QString&);
    Result adduser(const Fields&, const QString&);
    Result updateuser(const Fields&, const QString&);
    Result delusers(const Fields&, const QString&);

    // port client methods
    Result portLogin(const Fields&, const QString&);
    Result portLogout(const Fields&, const QString&);
    Result getComputers(const Fields&, const QString&);
    Result sessionIsTimeout(const Fields&, const QString&);
    Result portPower(const QString& method, const Fields&);
    Result queryComputerFT(const Fields&, const QString&);
    Result getPorts(const Fields&, const QString&);
    BoxComputer* computerFor(const Fields& fields, Result* error);

    mutable std::mutex mutex_;
    Options options_;
    std::function<qint64()> clock_;
    bool dirty_ = false;
    std::unique_ptr<Store> store_;

    std::unique_ptr<Hypervisor> hv_;
    SimulatedHypervisor* sim_ = nullptr;   // hv_ when its machines are simulated
    QList<User> users_;
    QList<Template> templates_;
    QList<OsType> osTypes_;
    QList<Box> boxes_;

    QMap<QString, Session> consoleSessions_;
    QMap<QString, Session> portSessions_;
    const Session* current_ = nullptr;
    // Work for a real host, checked under the lock and done after it is
    // released, so that a slow host holds up no other request. Nothing when
    // the host had no answer and the method goes on under the lock.
    using HostWork = std::function<std::optional<Result>()>;
    HostWork* deferred_ = nullptr;
    // The list of every machine as the console gets it, kept while the
    // hypervisor's version stays: a thousand machines cost no rebuilding
    // per request.
    quint64 listVersion_ = 0;
    QJsonArray listAll_;
    QByteArray listAllText_;
    QStringList listIds_;
    QList<Operation> operations_;
    int nextOperation_ = 1;
};

}  // namespace mgmt
