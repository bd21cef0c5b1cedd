// Real proxies on loopback for the network tests: squid as an HTTP proxy
// (no authentication, Basic, Digest, or both) and dante as a SOCKS4/SOCKS5
// proxy (SOCKS5 with or without the username method).
//
// Each proxy runs in a private temporary folder on a free 127.0.0.1 port, in
// its own process group, and is killed with its helpers and children when
// the object goes away. Both need root (squid drops to the user "proxy").
// start() returns false with a reason when the proxy does not come up.
#ifndef QXFB_TEST_PROXY_FIXTURE_H
#define QXFB_TEST_PROXY_FIXTURE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qxfbtest {

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();

// True once a TCP connection to 127.0.0.1:port succeeds, false when `pid`
// exits first or `seconds` pass.
bool waitForLoopbackPort(uint16_t port, pid_t pid, double seconds);

// A proxy process with its folder; the common part of both proxies.
class ProxyProcess {
public:
    ProxyProcess(const ProxyProcess &) = delete;
    ProxyProcess &operator=(const ProxyProcess &) = delete;

    uint16_t port() const { return port_; }
    const std::string &dir() const { return dir_; }
    // Whole content of the proxy's request log ("" when none yet).
    std::string log() const;
    // Waits (at most `seconds`) until the log contains `part`; proxies
    // write a connection's line when it ends.
    bool waitForLog(const std::string &part, double seconds = 15) const;
    // Lines of the log that contain `part` (and `also`, when not empty).
    int countLog(const std::string &part, const std::string &also = "") const;

protected:
    ProxyProcess();
    ~ProxyProcess();
    void stop();
    // Picks a port, lets `configure` write the configuration for it, runs
    // argv in its own process group (output to dir/out; with `userFiles`
    // in a mount namespace where dir/passwd and dir/shadow replace the
    // system's files) and waits for the port. Retries with another port
    // when the process dies (the port may have been taken meanwhile).
    bool launch(const std::function<bool(std::string *)> &configure, const std::vector<std::string> &argv,
                bool userFiles, std::string *error);

    std::string dir_;
    std::string logPath_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

enum class SquidAuth { kNone, kBasic, kDigest, kBasicDigest };

class SquidProxy : public ProxyProcess {
public:
    // With kNone every loopback client may CONNECT; otherwise only `user`
    // with `password` by the given schemes.
    SquidProxy(SquidAuth auth, std::string user = "", std::string password = "");
    ~SquidProxy();
    [[nodiscard]] bool start(std::string *error);

private:
    bool writeConfig(std::string *error);
    SquidAuth auth_;
    std::string user_;
    std::string password_;
};

enum class DanteSocks5 {
    kNoAuth,    // SOCKS5 without authentication (only method "none")
    kUsername,  // SOCKS5 only with the username method
};

// SOCKS4 (no authentication; the user ID is not checked) and SOCKS5 as
// chosen. The username method checks the system password files: dante runs
// in a private mount namespace where copies of /etc/passwd and /etc/shadow
// with the test user are bound over the real ones. When no namespace can be
// made, the user is added to the system (and stays).
class DanteProxy : public ProxyProcess {
public:
    explicit DanteProxy(DanteSocks5 socks5);
    ~DanteProxy();
    [[nodiscard]] bool start(std::string *error);

    static constexpr const char *kUser = "qxfbsocks";
    static constexpr const char *kPassword = "S0cks-pw";

private:
    bool writeConfig(std::string *error);
    bool writeUserFiles(std::string *error);
    DanteSocks5 socks5_;
};

}  // namespace qxfbtest

#endif
