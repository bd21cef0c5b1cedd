// A TLS server on a free loopback port that reads each request (header block
// and a Content-Length body), writes fixed answer bytes, closes the TLS
// session cleanly and then the connection: for answers no real server sends,
// such as a header block cut off by the close. Presents server.pem and
// requires a client certificate from the test CA. One connection at a time,
// on a thread of its own.
#ifndef QXFB_TEST_RAW_TLS_SERVER_H
#define QXFB_TEST_RAW_TLS_SERVER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qxfbtest {

class RawTlsServer {
public:
    explicit RawTlsServer(std::string answer);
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
