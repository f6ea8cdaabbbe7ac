// mgmt-server: a management server for the console and the port client,
// with the cloud directory and cloud port services, on loopback or any
// address given on the command line.
#include "FormCodec.h"
#include "HttpServer.h"
#include "LibvirtHypervisor.h"
#include "LibvirtProvisioning.h"
#include "Storage.h"
#include "Model.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QJsonDocument>
#include <QJsonArray>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

// The one limit on a request body, 1 MiB (1,048,576 bytes). It is given to the library as its
// payload limit and also enforced while the body is read below.
constexpr size_t maxBody = 1 << 20;

// Printed to stdout for --help or -h (exit 0), and to stderr after any bad argument (exit 2).
const char* usage =
    "usage: mgmt-server [--demo | --data FILE] [--state FILE] [--http ADDR:PORT]\n"
    "                   [--https ADDR:PORT ... --cert FILE --key FILE] [--session-timeout SECONDS]\n"
    "                   [--op-seconds SECONDS] [--request-log FILE] [--list-desktops] [--libvirt URI ...]\n"
    "                   [--max-connections-per-address N] [--admin-password-file FILE]\n"
    "Defaults: --demo --http 127.0.0.1:8080, no HTTPS, session time-out 600 s, long operations 5 s.\n"
    "A port of 0 picks a free port; the addresses are printed as \"listening on URL\".\n"
    "--https may be given more than once; the first address is the box's management service\n"
    "that the cloud port service reports for box port 443.\n"
    "--list-desktops prints \"NAME ADDRESS PORT\" for every VNC desktop the data set expects\n"
    "(running machines with a guest address, powered-on computers behind a box) and exits.\n"
    "--max-connections-per-address: connections one client address may hold (default 256);\n"
    "more are answered 503.\n"
    "--libvirt URI (repeatable): the machines are the domains of these libvirt hosts\n"
    "(for example qemu:///system, qemu+ssh://host/system, test:///default) instead of simulated ones.\n"
    "With --libvirt and no --data, a new store has one user, admin, whose password is the first line\n"
    "of --admin-password-file FILE or else a random one printed once.\n"
    "--storage DIR (with --libvirt): disks, copies and backups of the first host live below DIR\n"
    "(pool/, iso/, backup/, templates/, shares/); without it those methods are refused.\n"
    "--domain-type kvm|qemu: the type of machines created there (default: kvm where usable).\n"
    "--host-pool NAME, --host-storage DIR: every other host keeps its disks in the directory storage\n"
    "pool NAME at DIR/pool and its ISO images in the pool NAME-iso at DIR/iso, both made when absent\n"
    "(default vmpool at /var/lib/libvirt/vmpool); their backups come to the server's DIR/backup.\n"
    "--host-open-seconds N: a host whose connection takes longer to open counts as not answering\n"
    "(default 20).\n";

// A listen address taken from the command line. The port stays -1 until parseAddress fills it; 0
// means "pick a free port".
struct Address {
    std::string host;
    int port = -1;
};

// Splits at the last colon, so IPv6 works: "[::1]:8080" gives host "[::1]", the brackets are then
// stripped to "::1", and the port is 8080. A leading colon (":8080") is refused because the host
// would be empty.
bool parseAddress(const std::string& text, Address* out)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    out->host = text.substr(0, colon);
    // Brackets are stripped only around a non-empty inside, so "[]" stays as it is.
    if (out->host.size() > 2 && out->host.front() == '[' && out->host.back() == ']')
        out->host = out->host.substr(1, out->host.size() - 2);
    try {
        size_t used = 0;
        // The whole rest must be the number: for "host:80x", stoi uses 2 of 3 characters and the
        // address is refused. Non-numbers and values outside int make stoi throw, which the catch
        // turns into a refusal. On failure out may be partly written, but every caller then exits.
        out->port = std::stoi(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1 || out->port < 0 || out->port > 65535)
            return false;
    } catch (...) {
        return false;
    }
    return true;
}

// Parses a whole non-negative integer up to 86400 * 365 = 31,536,000. The same parser also reads
// the per-address connection count. "600" gives 600; "10s", "-1" and "" are refused.
bool parseSeconds(const std::string& text, int* out)
{
    try {
        size_t used = 0;
        const int n = std::stoi(text, &used);
        if (used != text.size() || n < 0 || n > 86400 * 365)
            return false;
        *out = n;
        return true;
    } catch (...) {
        return false;
    }
}

// One JSON line per request: path, method and the fields in the order received.
class RequestLog {
public:
    // The file is opened in append mode, so an existing log is extended, not truncated. The mode
    // given to open applies only when the file is created; fchmod also narrows an existing file to
    // 0600. If fdopen fails, the descriptor is closed so it does not leak, and open reports
    // failure.
    bool open(const std::string& path)
    {
        // Private to the user who runs the server: the log shows every request.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        ::fchmod(fd, 0600);
        file_ = ::fdopen(fd, "a");
        if (!file_)
            ::close(fd);
        return file_ != nullptr;
    }
    // Without an open file this does nothing, so logging is optional. The fields pass through
    // mgmt::maskSecrets before they are written. The JSON is built outside the lock; only the
    // write and the flush are serialized, so lines from concurrent server threads never
    // interleave. Each line is flushed at once.
    void write(const std::string& path, const QString& method, const mgmt::Fields& fields)
    {
        if (!file_)
            return;
        QJsonArray list;
        for (const auto& f : mgmt::maskSecrets(fields))
            list.append(QJsonArray{f.first, f.second});
        const QJsonObject line{{"path", QString::fromStdString(path)}, {"method", method}, {"fields", list}};
        const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact);
        std::lock_guard lock(mutex_);
        std::fwrite(text.constData(), 1, size_t(text.size()), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }

private:
    std::FILE* file_ = nullptr;
    std::mutex mutex_;
};

// Sets the status and a compact UTF-8 JSON body.
void jsonReply(httplib::Response& res, int status, const QJsonObject& body)
{
    res.status = status;
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json; charset=utf-8");
}

// A request refused before any method ran, described where the caller of
// that path looks for the text.
void refuse(httplib::Response& res, int status, const std::string& path, const QString& code, const char* desc)
{
    // The port client ("/vt.php") expects the text in "data"; every other path gets it in
    // "errordesc", with an empty "data".
    if (path == "/vt.php")
        jsonReply(res, status, {{"error", code}, {"data", desc}});
    else
        jsonReply(res, status, {{"error", code}, {"errordesc", desc}, {"data", ""}});
}

// The envelope: "error", then the payload in "data"; failures describe
// themselves in "errordesc" on the console's path and in "data" on the port
// client's path.
QJsonObject envelope(const mgmt::Result& r, bool portClient)
{
    QJsonObject o{{"error", r.error}};
    // On success only "error" and "data" are sent. A console failure keeps r.data alongside
    // "errordesc"; a port-client failure replaces the data with the description.
    if (r.ok()) {
        o["data"] = r.data;
    } else if (portClient) {
        o["data"] = r.desc;
    } else {
        o["errordesc"] = r.desc;
        o["data"] = r.data;
    }
    return o;
}

// Installs the same handlers on the plain server and on each TLS server. model and log are shared
// by reference, so they are reached from every server's threads at once.
void setupRoutes(httplib::Server& server, mgmt::Model& model, RequestLog& log)
{
    // This matches maxBody. A 413 that the library itself sets is handled below in the same way as
    // the reader's own overflow.
    server.set_payload_max_length(maxBody);

    // The body is read here rather than by the library, which would refuse
    // form bodies above 8 KiB and would not bound chunked bodies.
    server.Post(".*", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string bodyText;
        bool tooLarge = false;
        // The callback returns false to stop reading once the total would pass maxBody. A body of
        // exactly 1,048,576 bytes is accepted; one more byte is refused.
        const bool read = reader([&](const char* data, size_t length) {
            if (bodyText.size() + length > maxBody) {
                tooLarge = true;
                return false;
            }
            bodyText.append(data, length);
            return true;
        });
        // The rest of a refused body is not read: the connection ends
        // after the reply.
        if (tooLarge || res.status == 413) {
            mgmt::HttpServer::closeAfterReply();
            refuse(res, 413, req.path, mgmt::code::badRequest, "the body is larger than 1 MiB");
            return;
        }
        // The reader failed without overflowing, so the stream broke off part-way. Where the next
        // request would start is unknown, so this connection is closed as well.
        if (!read) {
            mgmt::HttpServer::closeAfterReply();
            refuse(res, 400, req.path, mgmt::code::badRequest, "the body could not be read");
            return;
        }
        // The body has already been read in full, so even a 404 leaves the connection in step for
        // the client's next request.
        const std::string& path = req.path;
        const bool console = path == "/vm/vt4.php";
        const bool portClient = path == "/vt.php";
        const bool directory = path == "/wol.php";
        const bool cloudPorts = path == "/wolservices/wolservices.php";
        if (!console && !portClient && !directory && !cloudPorts) {
            refuse(res, 404, path, mgmt::code::notFound, "no such path");
            return;
        }
        // A missing Content-Type is accepted. The match is a case-insensitive prefix, so
        // "application/x-www-form-urlencoded; charset=UTF-8" passes.
        const std::string contentType = req.get_header_value("Content-Type");
        if (!contentType.empty()
            && !QString::fromStdString(contentType).startsWith("application/x-www-form-urlencoded", Qt::CaseInsensitive)) {
            refuse(res, 400, path, mgmt::code::badRequest, "the body must be application/x-www-form-urlencoded");
            return;
        }
        // The query string is whatever follows the first '?' in the target; without one, an empty
        // view is decoded. decodeForm yields no value when the percent-encoding is malformed,
        // which is checked for both parts together.
        const size_t q = req.target.find('?');
        const auto query = mgmt::decodeForm(q == std::string::npos ? std::string_view()
                                                                   : std::string_view(req.target).substr(q + 1));
        const auto body = mgmt::decodeForm(bodyText);
        if (!query || !body) {
            refuse(res, 400, path, mgmt::code::badRequest, "malformed percent-encoding");
            return;
        }
        // The client's address is passed to the console and port-client methods along with the
        // fields.
        const QString peer = QString::fromStdString(req.remote_addr);
        // The directory and cloud-port services take their method from the body and answer plain
        // text, with no JSON envelope.
        if (directory || cloudPorts) {
            const QString method = mgmt::fieldValue(*body, "method").value_or(QString());
            log.write(path, method, *body);
            const QString text = directory ? model.cloudDirectory(*body) : model.cloudPort(*body);
            res.set_content(text.toUtf8().toStdString(), "text/plain; charset=utf-8");
            return;
        }
        // The console and the port client take their method from the query string, while only the
        // body fields are logged and passed on.
        const QString method = mgmt::fieldValue(*query, "method").value_or(QString());
        log.write(path, method, *body);
        const mgmt::Result r = console ? model.console(method, *body, peer) : model.port(method, *body, peer);
        // The prebuilt dataText is spliced in as raw JSON and is not parsed again. Only successful
        // results with such text take this path, and "data" is written before "error" here.
        if (r.ok() && !r.dataText.isEmpty()) {
            // A large list written out once for many requests.
            const QByteArray text = QByteArrayLiteral("{\"data\":") + r.dataText + QByteArrayLiteral(",\"error\":\"0\"}");
            res.status = 200;
            res.set_content(text.constData(), size_t(text.size()), "application/json; charset=utf-8");
            return;
        }
        // Model failures still carry HTTP 200; the failure appears only in the envelope's "error".
        jsonReply(res, 200, envelope(r, portClient));
    });
    // Every GET, even to an unknown path, gets 405, not 404.
    server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        refuse(res, 405, req.path, mgmt::code::badRequest, "use POST");
    });
    // Any exception thrown by a handler becomes a 500 in the caller's envelope shape. The
    // exception itself is dropped.
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        refuse(res, 500, req.path, mgmt::code::badRequest, "internal error");
    });
}

std::string urlHost(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// The order matters: parse and check the arguments, build the model, choose and load the seed,
// attach the state file, optionally list desktops, open the log, block signals, bind every server,
// start the threads, wait for a stop signal, then stop and join.
int main(int argc, char** argv)
{
    bool demo = false;
    bool listDesktops = false;
    std::string dataFile, stateFile, adminPasswordFile, certFile, keyFile, logFile;
    Address http{"127.0.0.1", 8080};
    std::vector<Address> httpsAddresses;
    QStringList libvirtUris;
    std::string storageDir;
    std::string domainType;
    mgmt::HostStorage hostStorage;
    // The default is the host pool's open time-out converted from milliseconds to whole seconds.
    int hostOpenSeconds = mgmt::hostpool::defaultOpenTimeoutMs / 1000;
    mgmt::Options options;
    mgmt::HttpLimits limits;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the following argument. When the option is last on the command line it returns
        // false, and the option counts as a bad argument.
        auto next = [&](std::string* out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        bool ok = true;
        if (a == "--demo") {
            demo = true;
        } else if (a == "--data") {
            ok = next(&dataFile);
        } else if (a == "--state") {
            ok = next(&stateFile);
        } else if (a == "--http") {
            ok = next(&v) && parseAddress(v, &http);
        } else if (a == "--https") {
            Address https;
            ok = next(&v) && parseAddress(v, &https);
            httpsAddresses.push_back(https);
        } else if (a == "--cert") {
            ok = next(&certFile);
        } else if (a == "--key") {
            ok = next(&keyFile);
        } else if (a == "--session-timeout") {
            ok = next(&v) && parseSeconds(v, &options.sessionTimeoutSeconds);
        } else if (a == "--op-seconds") {
            ok = next(&v) && parseSeconds(v, &options.opSeconds);
        } else if (a == "--request-log") {
            ok = next(&logFile);
        } else if (a == "--max-connections-per-address") {
            // parseSeconds serves here as a plain integer parser; together with the check, the
            // count must be between 1 and 31,536,000.
            ok = next(&v) && parseSeconds(v, &limits.maxConnectionsPerAddress) && limits.maxConnectionsPerAddress > 0;
        } else if (a == "--admin-password-file") {
            ok = next(&adminPasswordFile);
        } else if (a == "--libvirt") {
            ok = next(&v) && !v.empty();
            libvirtUris << QString::fromStdString(v);
        } else if (a == "--domain-type") {
            ok = next(&domainType) && (domainType == "kvm" || domainType == "qemu");
        } else if (a == "--host-pool") {
            // A pool name is one plain element; libvirt takes it as given.
            ok = next(&v) && mgmt::safeElement(QString::fromStdString(v), 64);
            hostStorage.name = QString::fromStdString(v);
        } else if (a == "--host-storage") {
            // The host storage path must be absolute, longer than "/", and contain no "/..".
            // "/srv/vm/" is stored cleaned as "/srv/vm".
            ok = next(&v) && v.size() > 1 && v[0] == '/' && v.find("/..") == std::string::npos;
            hostStorage.folder = QDir::cleanPath(QString::fromStdString(v));
        } else if (a == "--host-open-seconds") {
            ok = next(&v) && parseSeconds(v, &hostOpenSeconds) && hostOpenSeconds > 0 && hostOpenSeconds <= 3600;
        } else if (a == "--storage") {
            ok = next(&storageDir) && !storageDir.empty();
        } else if (a == "--list-desktops") {
            listDesktops = true;
        } else if (a == "--help" || a == "-h") {
            std::cout << usage;
            return 0;
        } else {
            ok = false;
        }
        // Any refused option stops start-up with exit code 2 before anything is opened.
        if (!ok) {
            std::cerr << "mgmt-server: bad argument: " << a << "\n" << usage;
            return 2;
        }
    }
    if (demo && !dataFile.empty()) {
        std::cerr << "mgmt-server: --demo and --data exclude each other\n";
        return 2;
    }
    // --cert and --key are needed only with --https; given without it, they are ignored.
    if (!httpsAddresses.empty() && (certFile.empty() || keyFile.empty())) {
        std::cerr << "mgmt-server: --https needs --cert and --key\n";
        return 2;
    }

    options.statePath = QString::fromStdString(stateFile);
    std::unique_ptr<mgmt::LibvirtHypervisor> libvirt;
    if (!libvirtUris.isEmpty()) {
        // The host open time-out is passed in milliseconds: at most 3600 s, which is 3,600,000 and
        // fits in an int.
        libvirt = std::make_unique<mgmt::LibvirtHypervisor>(libvirtUris, 30'000, hostOpenSeconds * 1000);
        // Provisioning is enabled only with --storage; without it, --domain-type and the host-pool
        // options have no effect.
        if (!storageDir.empty())
            libvirt->enableProvisioning(QString::fromStdString(storageDir), QString::fromStdString(domainType),
                                        hostStorage);
    }
    mgmt::Model model(options, std::move(libvirt));
    // The demo data is the seed unless --data is given. The --demo flag is used only to refuse its
    // combination with --data.
    QByteArray seed = mgmt::Model::demoData();
    if (!dataFile.empty()) {
        QFile f(QString::fromStdString(dataFile));
        if (!f.open(QIODevice::ReadOnly)) {
            std::cerr << "mgmt-server: cannot read " << dataFile << ": " << f.errorString().toStdString() << "\n";
            return 1;
        }
        seed = f.readAll();
    }
    // A server of real machines starts with no built-in password.
    QString adminPassword;
    // Worked out before the file is read: a random password is made only for libvirt hosts with
    // neither --data nor --admin-password-file.
    const bool randomPassword = !libvirtUris.isEmpty() && dataFile.empty() && adminPasswordFile.empty();
    // With libvirt hosts and no --data, the seed becomes a data set with the single user admin,
    // replacing the demo data.
    if (!libvirtUris.isEmpty() && dataFile.empty()) {
        if (!adminPasswordFile.empty()) {
            QFile f(QString::fromStdString(adminPasswordFile));
            if (!f.open(QIODevice::ReadOnly)) {
                std::cerr << "mgmt-server: cannot read " << adminPasswordFile << "\n";
                return 1;
            }
            // Only the first line counts, with surrounding whitespace removed: "secret\n" gives
            // "secret".
            adminPassword = QString::fromUtf8(f.readLine()).trimmed();
            if (adminPassword.isEmpty()) {
                std::cerr << "mgmt-server: the first line of " << adminPasswordFile << " is empty\n";
                return 1;
            }
        } else {
            // 16 characters drawn uniformly from 57 letters and digits; I, O, l, 0 and 1 are left
            // out.
            const QString letters = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789");
            for (int i = 0; i < 16; ++i)
                adminPassword += letters.at(int(QRandomGenerator::system()->bounded(quint32(letters.size()))));
        }
        // Only the hash of the password goes into the seed, never the password itself.
        seed = QJsonDocument(QJsonObject{{"users", QJsonArray{QJsonObject{
                                 {"user", "admin"}, {"passHash", mgmt::Model::hashPassword(adminPassword)}}}}})
                   .toJson();
    }
    QString why;
    // The seed is loaded first and the state file attached after it; either failure stops start-up
    // with exit code 1.
    if (!model.load(seed, &why)) {
        std::cerr << "mgmt-server: bad data set: " << why.toStdString() << "\n";
        return 1;
    }
    if (!model.attachStateFile(&why)) {
        std::cerr << "mgmt-server: cannot use the state file: " << why.toStdString() << "\n";
        return 1;
    }

    // Shown once: only while the store holds this start's password.
    if (randomPassword && model.checkLogin("admin", adminPassword)) {
        std::printf("administrator: admin, password %s (shown once; change it in the console)\n",
                    adminPassword.toUtf8().constData());
        std::fflush(stdout);
    }

    // Listing happens after the state file is attached but before any port is bound or the log is
    // opened, and then the program exits.
    if (listDesktops) {
        for (const auto& d : model.desktops())
            std::printf("%s %s %d\n", d.name.toUtf8().constData(), d.address.toUtf8().constData(), d.port);
        return 0;
    }

    RequestLog log;
    if (!logFile.empty() && !log.open(logFile)) {
        std::cerr << "mgmt-server: cannot open the request log " << logFile << "\n";
        return 1;
    }

    // Signals are taken by the main thread alone (sigwait); the server
    // threads inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // This must happen before any server thread is created, so that SIGINT and SIGTERM reach only
    // the sigwait below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a socket the peer has closed then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    mgmt::HttpServer plain(limits);
    setupRoutes(plain, model, log);

    // bindTo returns the port actually bound, so port 0 yields the chosen one; a value of 0 or
    // below means the bind failed.
    const int httpPort = plain.bindTo(http.host, http.port);
    if (httpPort <= 0) {
        std::cerr << "mgmt-server: cannot listen on " << http.host << ":" << http.port << "\n";
        return 1;
    }
    std::vector<std::unique_ptr<mgmt::HttpServer>> secure;
    std::vector<int> httpsPorts;
    for (const Address& https : httpsAddresses) {
        auto server = std::make_unique<mgmt::HttpServer>(limits);
        std::string why;
        // Every HTTPS server loads the same certificate and key; a failure on any of them ends
        // start-up.
        if (!server->useTls(certFile, keyFile, &why)) {
            std::cerr << "mgmt-server: cannot load the certificate " << certFile << " or key " << keyFile << ": "
                      << why << "\n";
            return 1;
        }
        setupRoutes(*server, model, log);
        const int port = server->bindTo(https.host, https.port);
        if (port <= 0) {
            std::cerr << "mgmt-server: cannot listen on " << https.host << ":" << https.port << "\n";
            return 1;
        }
        // Only the first HTTPS port is given to the model, as the usage text explains for box port
        // 443.
        if (httpsPorts.empty())
            model.setHttpsPort(port);
        httpsPorts.push_back(port);
        secure.push_back(std::move(server));
    }

    std::vector<std::thread> threads;
    // plain is captured by reference; it stays alive in main until the threads are joined.
    threads.emplace_back([&] { plain.listen_after_bind(); });
    for (auto& server : secure)
        threads.emplace_back([s = server.get()] { s->listen_after_bind(); });

    // Printed only after every bind succeeded, with the real ports, so a requested port 0 shows
    // the port that was picked.
    std::printf("listening on http://%s:%d\n", urlHost(http.host).c_str(), httpPort);
    for (size_t i = 0; i < secure.size(); ++i)
        std::printf("listening on https://%s:%d\n", urlHost(httpsAddresses[i].host).c_str(), httpsPorts[i]);
    std::fflush(stdout);

    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives; the main thread does nothing else until then.
    sigwait(&stopSignals, &sig);

    // Each server is stopped first so that listen_after_bind returns in its thread; only then are
    // the threads joined.
    plain.stopServing();
    for (auto& server : secure)
        server->stopServing();
    for (auto& t : threads)
        t.join();
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
}
