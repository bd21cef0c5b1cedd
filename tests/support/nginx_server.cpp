#include "nginx_server.h"

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fbs_server.h"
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
    std::ostringstream c;
    c << "worker_processes 1;\n"
      << "pid " << dir_ << "/nginx.pid;\n"
      << "error_log " << dir_ << "/error.log warn;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  log_format fbs '$connection $connection_requests $ssl_session_reused $request_method "
         "$uri $status $content_length $server_protocol';\n"
      << "  access_log " << logPath_ << " fbs;\n"
      << "  client_body_temp_path " << dir_ << "/body;\n"
      << "  proxy_temp_path " << dir_ << "/proxy;\n"
      << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
      << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
      << "  scgi_temp_path " << dir_ << "/scgi;\n"
      << "  client_max_body_size 0;\n"
      << "  keepalive_timeout 120s;\n"
      << "  keepalive_requests 1000000;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << " ssl" << (options_.http2 ? " http2" : "") << ";\n"
      << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      << "    ssl_certificate " << fbsCertFile("server.pem") << ";\n"
      << "    ssl_certificate_key " << fbsCertFile("server.key") << ";\n"
      << "    ssl_client_certificate " << fbsCertFile("ca.pem") << ";\n"
      << "    ssl_verify_client on;\n"
      << "    ssl_verify_depth 3;\n"
      << "    ssl_session_cache shared:fbs:1m;\n"
      << "    ssl_session_timeout 10m;\n"
      << "    location = /2.5/fb_blob { return 200; }\n"
      << "    location ^~ /2.5/fb_file_check/ { return 404 \"not held\\n\"; }\n"
      << "    location ^~ /2.52/fb_dump_check/ { return 404 \"not held\\n\"; }\n"
      << "    location = /2.52/fb_blend { return 200; }\n"
      << "    location = /2.52/fb_dump { return 200; }\n"
      << "    location / { return 404; }\n"
      << "  }\n"
      << "}\n";
    std::ofstream out(dir_ + "/nginx.conf");
    out << c.str();
    if (!out) {
        *error = "can not write nginx.conf";
        return false;
    }
    return true;
}

bool NginxServer::start(std::string *error) {
    return launch([this](std::string *e) { return writeConfig(e); },
                  {"/usr/sbin/nginx", "-c", dir_ + "/nginx.conf", "-p", dir_, "-g", "daemon off;"}, false,
                  error);
}

std::vector<NginxRequest> NginxServer::requests() const {
    std::vector<NginxRequest> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        NginxRequest r{};
        std::string reused, length;
        if (!(f >> r.connection >> r.connectionRequests >> reused >> r.method >> r.uri >> r.status >> length >>
              r.protocol)) {
            continue;
        }
        r.resumed = reused == "r";
        r.contentLength = length == "-" ? -1 : std::stol(length);
        out.push_back(r);
    }
    return out;
}

std::vector<NginxRequest> NginxServer::waitRequests(size_t count, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::vector<NginxRequest> r = requests();
        if (r.size() >= count || std::chrono::steady_clock::now() >= deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ConnectionCount countConnections(const std::vector<NginxRequest> &requests) {
    std::map<long, bool> first;  // connection -> resumed at its first request
    for (const NginxRequest &r : requests) {
        if (first.count(r.connection) == 0) first[r.connection] = r.resumed;
    }
    ConnectionCount c{first.size(), 0};
    for (const auto &kv : first) c.resumed += kv.second ? 1 : 0;
    return c;
}

}  // namespace qxfbtest
