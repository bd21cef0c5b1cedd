#include "nginx_server.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "fbs_server.h"
#include "nginx_conf.h"
#include "temp_dir.h"

namespace qxfbtest {

NginxServer::NginxServer(NginxOptions options) : options_(options) {}

NginxServer::~NginxServer() { stop(); }

bool NginxServer::writeConfig(std::string *error) {
    if (fbsCertDir().empty()) {
        *error = "no test certificates";
        return false;
    }
    logPath_ = dir_ + "/access.log";
    std::ofstream out(dir_ + "/nginx.conf");
    out << nginxConfig(dir_, port_, options_.http2, fbsCertDir(), logPath_, options_.serverCert, options_.serverKey);
    if (!out) {
        *error = "can not write nginx.conf";
        return false;
    }
    return true;
}

bool NginxServer::start(std::string *error) {
    // "daemon off;" keeps nginx in the foreground. Otherwise the forked process would exit after
    // starting the real server, and launch() would take that for a failed start.
    return launch([this](std::string *e) { return writeConfig(e); },
                  {"/usr/sbin/nginx", "-c", dir_ + "/nginx.conf", "-p", dir_, "-g", "daemon off;"}, false,
                  error);
}

std::vector<NginxRequest> NginxServer::requests() const { return parseNginxLog(log()); }

std::vector<NginxRequest> NginxServer::waitRequests(size_t count, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::vector<NginxRequest> r = requests();
        // The log is read before the clock, so even 0 seconds gives one reading. After a timeout
        // the shorter list is returned.
        if (r.size() >= count || std::chrono::steady_clock::now() >= deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qxfbtest
