// A TLS server on a free loopback port that reads each request (header block
// and a Content-Length body), writes fixed answer bytes, closes the TLS
// session cleanly and then the connection: for answers no real server sends,
// such as a header block cut off by the close. Presents server.pem and
// requires a client certificate from the test CA (or another CA). One connection at a time,
// on a thread of its own.
#ifndef QXFB_TEST_RAW_TLS_SERVER_H
#define QXFB_TEST_RAW_TLS_SERVER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qxfbtest {

struct RawTlsOptions {
    // The CA that client certificates must chain to (a file of the test
    // certificates): "rogue-ca.pem" refuses every client of the test CA.
    std::string clientCa = "ca.pem";
    int maxVersion = 0;  // highest TLS version (TLS1_2_VERSION, ...), 0 any
};

class RawTlsServer {
public:
    // A refused handshake ends with the server's alert; the server then reads
    // until the client closes, so that no reset can overtake the alert.
    explicit RawTlsServer(std::string answer, RawTlsOptions options = {});
    ~RawTlsServer();
    RawTlsServer(const RawTlsServer &) = delete;
    RawTlsServer &operator=(const RawTlsServer &) = delete;

    bool running() const { return listenFd_ >= 0; }
    uint16_t port() const { return port_; }
    // Requests read so far, each counted before its answer is written.
    int answered() const { return answered_.load(); }

private:
    void serve();
    std::string answer_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    void *sslCtx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

}  // namespace qxfbtest

#endif
