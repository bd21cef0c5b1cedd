/*
 * Runs a TLS server on one thread. The constructor builds the SSL_CTX and the listening socket and
 * starts the thread last; if a step before that fails, listenFd_ stays -1 and no thread runs.
 * serve() then takes one connection at a time, reads a request up to its Content-Length and writes
 * the fixed answer. The destructor sets the atomic stop flag and joins before it closes the socket
 * and frees the context, because the thread uses both until it ends.
 */
#include "raw_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fbs_server.h"

namespace qxfbtest {

RawTlsServer::RawTlsServer(std::string answer, RawTlsOptions options) : answer_(std::move(answer)) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return;
    sslCtx_ = ctx;
    if (SSL_CTX_use_certificate_chain_file(ctx, fbsCertFile("server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, fbsCertFile("server.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx, fbsCertFile(options.clientCa).c_str(), nullptr) != 1 ||
        (options.maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, options.maxVersion) != 1)) {
        return;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so bind picks a free port, and getsockname writes the chosen one back
    // into addr.
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return;
    }
    port_ = ntohs(addr.sin_port);
    // Set before the thread starts, since serve() reads listenFd_ without a lock.
    listenFd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

RawTlsServer::~RawTlsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX *>(sslCtx_));
}

namespace {

// The Content-Length of a header block, 0 when there is none.
size_t contentLength(const std::string &head) {
    size_t pos = 0;
    // A name is compared only right after a CRLF, so the request line is skipped. A value without
    // digits gives 0.
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, "Content-Length:", 15) == 0) {
            return static_cast<size_t>(std::strtoull(head.c_str() + pos + 15, nullptr, 10));
        }
    }
    return 0;
}

}  // namespace

void RawTlsServer::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit lets the loop see stop_ even when no client comes.
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        SSL *ssl = SSL_new(static_cast<SSL_CTX *>(sslCtx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string in;
            char buf[4096];
            size_t end = std::string::npos;
            while (end == std::string::npos) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                end = in.find("\r\n\r\n");
            }
            if (end != std::string::npos) {
                // With the blank line found at 100 and a Content-Length of 5, want is 100 + 4 + 5
                // = 109. Part of the body may already be in the buffer, so the loop counts total
                // bytes.
                const size_t want = end + 4 + contentLength(in.substr(0, end + 2));
                while (in.size() < want) {
                    const int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    in.append(buf, static_cast<size_t>(n));
                }
                // Counted first: the client may be done before the write returns.
                ++answered_;
                SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
            }
            SSL_shutdown(ssl);
        } else {
            // The alert is out; what the client still sends is read (up to
            // ten seconds) so that the close does not reset the connection.
            char buf[4096];
            for (int waited = 0; waited < 200 && !stop_; ++waited) {
                pollfd in{fd, POLLIN, 0};
                if (poll(&in, 1, 50) == 0) continue;
                if (read(fd, buf, sizeof buf) <= 0) break;
            }
        }
        SSL_free(ssl);
        close(fd);
    }
}

}  // namespace qxfbtest
