// The HTTP(S) server of mgmt-server: the routing of the HTTP library over an
// event-driven connection layer (libmicrohttpd), so that idle and slow
// clients cost a socket and a little memory, never a thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace mgmt {

struct HttpLimits {
    size_t maxHeadBytes = 64 * 1024;   // request line and headers together
    int headSeconds = 10;              // a request's head must be in within this
    int requestSeconds = 30;           // and its body within this, from the end of its head
    int replySeconds = 30;             // a reply the client does not take is dropped after this
    int keepAliveSeconds = 2;          // idle time between two requests
    int lingerMilliseconds = 2000;     // reading what a client still sends after the last reply
    int maxConnections = 0;            // served at once; 0: as many as the open-file limit allows
    int maxConnectionsPerAddress = 256; // from one client address; more are answered 503
    int threads = 0;                   // threads that run methods; 0: two per core, at least 4
    // More are started while every one is busy (a method waiting on a slow
    // host must not hold up the others), up to this many; 0: 256.
    int maxThreads = 0;
};

class HttpServer : public httplib::Server {
public:
    explicit HttpServer(HttpLimits limits = {});
    ~HttpServer() override;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves HTTPS with this certificate chain and key. False with a reason.
    bool useTls(const std::string& certFile, const std::string& keyFile, std::string* error);
    // Binds (port 0: any free port); the port, or -1.
    int bindTo(const std::string& host, int port);
    // Serves until stopServing(); false when the server could not start.
    bool listen_after_bind();
    // Stops listening and ends every connection.
    void stopServing();

    // From a request handler: close the connection after this reply without
    // reading the rest of the request.
    static void closeAfterReply();

    int activeConnections() const { return active_; }

    // Raises the soft limit of open files to the hard limit, once per process.
    static void raiseOpenFileLimit();

    struct Impl;

private:
    HttpLimits limits_;
    std::string tlsCert_;
    std::string tlsKey_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> active_{0};
    std::unique_ptr<Impl> impl_;
};

}  // namespace mgmt
