// nginx as a production-like feedback server on a free loopback port: TLS
// 1.2/1.3 with the test certificates, client certificates required (from the
// test CA), keep-alive on, every endpoint answered from the configuration
// alone (BLOB and uploads 200, checks 404 "not held"). Optionally HTTP/2 on
// its side. Its access log has one line per request with the connection
// number, the request's number on that connection and whether the TLS
// session was resumed, so tests and benchmarks can count connections and
// handshakes.
#ifndef QXFB_TEST_NGINX_SERVER_H
#define QXFB_TEST_NGINX_SERVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "nginx_conf.h"
#include "proxy_fixture.h"

namespace qxfbtest {

struct NginxOptions {
    bool http2 = false;  // "listen ... ssl http2"
    // The certificate it presents and its key, in the test certificate folder.
    std::string serverCert = "server.pem";
    std::string serverKey = "server.key";
};

class NginxServer : public ProxyProcess {
public:
    explicit NginxServer(NginxOptions options = {});
    ~NginxServer();
    [[nodiscard]] bool start(std::string *error);

    // The access log so far. nginx writes a line when it has answered.
    std::vector<NginxRequest> requests() const;
    // Waits up to `seconds` until at least `count` lines are there.
    std::vector<NginxRequest> waitRequests(size_t count, double seconds = 15) const;

private:
    bool writeConfig(std::string *error);
    NginxOptions options_;
};

}  // namespace qxfbtest

#endif
