// The reference feedback server (tools/fbs-testserver) on a loopback port,
// with the test certificates of tools/fbs-mkcerts and a certificate
// container made from them by qxfb-mkcert.
//
// The certificates are made once per build tree (in
// QXFB_BINARY_DIR/test-certs, shared by all test processes under a file
// lock, and made again when tools/fbs-mkcerts changes); the standard
// container is made once per test process. Each FbsServer is one server
// process with its own data folder; it is stopped (SIGTERM, then waited
// for) when the object goes away. Failures to set anything up are reported
// as test failures (ADD_FAILURE) with the tool's output; running() then
// answers false.
//
// Not thread-safe: use an FbsServer from one thread at a time.
#ifndef QXFB_TEST_FBS_SERVER_H
#define QXFB_TEST_FBS_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxfbeng.h"
#include "temp_dir.h"

namespace qxfbtest {

// Folder of the test certificates ("" when they could not be made). Files
// as listed by `tools/fbs-mkcerts --help`: ca.pem, client.pem, client.key,
// client-key.der, client-inter-chain.pem, rogue-ca.pem, rogue-server.pem,
// expired-server.pem, ... (each certificate also as .der).
const std::string &fbsCertDir();
// fbsCertDir() + "/" + name
std::string fbsCertFile(const std::string &name);

// Result of a child program: exit status (-1 when it could not be run or
// was killed by a signal) and what it wrote.
struct ProgramResult {
    int status;
    std::string out;
    std::string err;
};
ProgramResult runProgram(const std::vector<std::string> &argv);

// QXFB_BINARY_DIR "/tools/qxfb-mkcert"
std::string mkcertPath();
// How to start it: the program itself, or in a cross build its launcher
// through the emulator. Append the arguments.
std::vector<std::string> mkcertCommand();

// Runs qxfb-mkcert on the given files (full paths) and returns the container
// bytes, or "" (with a test failure) when it fails.
std::string makeCertContainer(const std::string &ca, const std::string &cert,
                              const std::string &key, const std::string &chain = "");

// The container of the test CA, the client certificate and its key: what
// a client of an FbsServer sets as CERT.
const std::string &fbsContainer();

class FbsServer;

// Points a fresh context at the shared reference server, reset and cleared:
// FBS_INFO of its port, its CERT container and the test GUID. Fails the
// test (fatally) when any of it does not work.
void useSharedServer(QX_FB_CTX *ctx, FbsServer **ppServer);

// Which certificate the server presents (its client CA is always ca.pem).
enum class FbsServerCert {
    Good,     // server.pem, issued by the test CA for localhost, 127.0.0.1, *.localhost
    Rogue,    // rogue-server.pem, same names, issued by a CA nobody trusts
    Expired,  // expired-server.pem, test CA, valid only in January 2020
    // minted-server.pem with its chain, issued by client-ca.pem: a client
    // certificate of the test CA that is marked as a CA
    ThroughClient,
};

class FbsServer {
public:
    // Starts a server on a free port. `extraArgs` are more fbs-testserver
    // options (start knobs, --tls-max, --conf-dir, ...).
    explicit FbsServer(FbsServerCert cert = FbsServerCert::Good,
                       std::vector<std::string> extraArgs = {});
    ~FbsServer();
    FbsServer(const FbsServer &) = delete;
    FbsServer &operator=(const FbsServer &) = delete;

    // One server for the whole test process, started on first use and
    // stopped at exit.
    static FbsServer &shared();

    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    // "https://localhost:PORT" + path
    std::string url(const std::string &path) const;

    const std::string &container() const { return fbsContainer(); }
    std::string caPath() const { return fbsCertFile("ca.pem"); }
    std::string clientCertPath() const { return fbsCertFile("client.pem"); }
    std::string clientKeyPath() const { return fbsCertFile("client.key"); }
    const std::string &certDir() const { return fbsCertDir(); }

    // The server's data folder (index.jsonl, requests.jsonl, requests.log,
    // raw/); emptied by the server whenever it starts.
    const std::string &dataDir() const { return dataDir_; }
    // Lines of index.jsonl (one JSON object per received item) and of
    // requests.jsonl (one per request, with "sni", "client_cn", "tls", ...).
    // The server writes them just after it answered: these wait up to 10 s
    // for at least `atLeast` lines before returning what there is.
    std::vector<std::string> index(size_t atLeast = 0) const;
    std::vector<std::string> requests(size_t atLeast = 0) const;
    // What the server wrote to its standard error so far.
    std::string serverLog() const;

    // POST /_control with a control command (JSON text, see
    // `fbs-testserver --help`); returns the answer (JSON: knobs, counts,
    // held keys), or "" with a test failure. Uses libcurl with the PEM
    // files, not the engine.
    std::string control(const std::string &command) const;
    // GET /_control.
    std::string controlState() const;

    // Stops the server and starts it again on the same port, with another
    // certificate or other options. The data folder starts empty.
    bool restart(FbsServerCert cert, std::vector<std::string> extraArgs = {});
    // Stops the server (SIGTERM, waits; SIGKILL after 10 s).
    void stop();

private:
    bool start(FbsServerCert cert, const std::vector<std::string> &extraArgs);
    std::string controlRequest(const std::string *body) const;

    TempDir tmp_;
    std::string dataDir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The value of the first "key": member found in a JSON text (at any depth),
// as text: strings unquoted with their escapes decoded (\uXXXX up to U+00FF
// only), numbers, true, false and null as written. "" when absent.
std::string jsonField(const std::string &json, const std::string &key);

}  // namespace qxfbtest

#endif
