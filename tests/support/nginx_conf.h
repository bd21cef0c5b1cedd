// The nginx configuration of a feedback server answered from the
// configuration alone, shared by the test fixture (nginx_server.h) and the
// transport benchmark. Header-only, no test framework.
//
// TLS 1.2/1.3 with server.pem/server.key of `certDir` (or others of it), client certificates
// from its ca.pem required, keep-alive for a long time, a shared TLS session
// cache, BLOB and uploads answered 200, checks 404 "not held". Everything the
// server writes (pid, logs, temporary bodies) goes into `dir`; the access log
// `accessLog` has one line per request:
//   $connection $connection_requests $ssl_session_reused $request_method $uri
//   $status $content_length $server_protocol $ssl_curve
#ifndef QXFB_TEST_NGINX_CONF_H
#define QXFB_TEST_NGINX_CONF_H

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qxfb_net.h"

namespace qxfbtest {

// `serverCert` and `serverKey` are file names in `certDir`.
inline std::string nginxConfig(const std::string &dir, uint16_t port, bool http2, const std::string &certDir,
                               const std::string &accessLog, const std::string &serverCert = "server.pem",
                               const std::string &serverKey = "server.key") {
    std::ostringstream c;
    c << "worker_processes 1;\n"
      << "pid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log warn;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  log_format fbs '$connection $connection_requests $ssl_session_reused $request_method "
         "$uri $status $content_length $server_protocol $ssl_curve';\n"
      << "  access_log " << accessLog << " fbs;\n";
    for (const char *temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        c << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
    }
    c << "  client_max_body_size 0;\n"
      << "  keepalive_timeout 120s;\n"
      << "  keepalive_requests 1000000;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << " ssl" << (http2 ? " http2" : "") << ";\n"
      << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      << "    ssl_certificate " << certDir << "/" << serverCert << ";\n"
      << "    ssl_certificate_key " << certDir << "/" << serverKey << ";\n"
      << "    ssl_client_certificate " << certDir << "/ca.pem;\n"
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
    return c.str();
}

// One access log line.
struct NginxRequest {
    long connection;          // $connection
    long connectionRequests;  // $connection_requests: 1 for the first on it
    bool resumed;             // $ssl_session_reused is "r"
    std::string method;
    std::string uri;
    int status;
    long contentLength;    // -1 when the request had none
    std::string protocol;  // "HTTP/1.1", "HTTP/2.0"
    std::string curve;     // $ssl_curve: the key exchange group, e.g. "X25519"
};

// The complete lines of an access log.
inline std::vector<NginxRequest> parseNginxLog(const std::string &text) {
    std::vector<NginxRequest> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        NginxRequest r{};
        std::string reused, length;
        if (!(f >> r.connection >> r.connectionRequests >> reused >> r.method >> r.uri >> r.status >> length >>
              r.protocol)) {
            continue;
        }
        f >> r.curve;
        r.resumed = reused == "r";
        r.contentLength = length == "-" ? -1 : std::stol(length);
        out.push_back(r);
    }
    return out;
}

// Distinct connections among `requests`, and how many of them began with a
// resumed TLS session.
struct ConnectionCount {
    size_t connections;
    size_t resumed;
};
inline ConnectionCount countConnections(const std::vector<NginxRequest> &requests) {
    std::map<long, bool> first;  // connection -> resumed at its first request
    for (const NginxRequest &r : requests) {
        if (first.count(r.connection) == 0) first[r.connection] = r.resumed;
    }
    ConnectionCount c{first.size(), 0};
    for (const auto &kv : first) c.resumed += kv.second ? 1 : 0;
    return c;
}

// One file check through the engine's request code on the calling
// thread's session, if any; true on the 404 these servers answer.
inline bool nginxFileCheck(QX_FB_CTX *ctx) {
    NetRequest req;
    if (req.init() != QX_FB_OK) return false;
    FbRespCapture capture{1, nullptr, 0};
    NetRequestSetup setup;
    setup.path = "/2.5/fb_file_check/sha1/0000000000000000000000000000000000000000";
    setup.capture = &capture;
    long status = 0;
    const bool ok = req.prepare(ctx, setup) == QX_FB_OK && req.perform(&status) == CURLE_OK && status == 404;
    qx_fb_freeCapture(&capture);
    return ok;
}

}  // namespace qxfbtest

#endif
