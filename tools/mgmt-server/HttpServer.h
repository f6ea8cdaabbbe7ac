// The HTTP(S) server of mgmt-server: the routing of the HTTP library, with
// connection handling of our own so that no client can hold the server.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <string>

struct ssl_ctx_st;

namespace mgmt {

struct HttpLimits {
    size_t maxHeadBytes = 64 * 1024;   // request line and headers together
    int maxHeaderLines = 100;
    int headSeconds = 10;              // a request's head must be in within this
    int requestSeconds = 30;           // and its body within this, from its first byte
    int replySeconds = 30;             // writing one reply
    int keepAliveSeconds = 2;          // idle time between two requests
    int lingerMilliseconds = 2000;     // reading what a client still sends after the last reply
    size_t maxBodyBytes = 2 << 20;     // read after the head, chunk framing included
    int maxConnections = 512;          // served at once; more are answered 503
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
    // Stops listening and ends every connection at its next wait.
    void stopServing();

    // From a request handler: close the connection after this reply without
    // reading the rest of the request.
    static void closeAfterReply();

    int activeConnections() const { return active_; }

private:
    bool process_and_close_socket(socket_t sock) override;

    HttpLimits limits_;
    ssl_ctx_st* tls_ = nullptr;
    int stopFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> active_{0};
};

}  // namespace mgmt
