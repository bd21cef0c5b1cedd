/*
 * Starts a server program as a child process on a loopback port and takes it down again with its
 * descendants. A subclass's start() sets logPath_ and calls launch(), which picks a port, lets the
 * subclass write its configuration for it, forks, and polls until the port accepts a connection. A
 * server that does not come up is stopped and the whole sequence repeated with a new port. The log
 * queries reread the file at logPath_ on each call, so they see what the server has written by
 * then.
 */
#include "proxy_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qxfbtest {
namespace {

using Clock = std::chrono::steady_clock;

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeText(const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check, so that an error in writing out the buffer still shows in good().
    // The chmod then gives the exact mode, whatever the umask took away at creation.
    out.close();
    return out.good() && ::chmod(path.c_str(), mode) == 0;
}

// Output of a command (its first line), "" on failure.
std::string commandOutput(const std::string &command) {
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) return "";
    char buf[512];
    std::string out;
    if (std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
    // The exit status is known only here, after the reading. A command that printed a line and
    // still failed counts as failed, and its output is dropped.
    const int rc = ::pclose(p);
    if (rc != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

bool chownToProxyUser(const std::string &path) {
    const passwd *pw = ::getpwnam("proxy");
    return pw != nullptr && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// Whether this process may make a private mount namespace (probed once in
// a child, so that the test process itself stays where it is).
bool canUseMountNamespace() {
    // The static keeps the first answer for the life of the process. DanteProxy::writeUserFiles()
    // and DanteProxy::start() both ask and have to get the same one: the first decides whether
    // file copies are written, the second whether the child mounts them.
    static const bool kCan = [] {
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        // The child leaves with _exit, so that exit handlers and buffered output inherited from
        // the test process do not run or appear twice.
        if (pid == 0) _exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return kCan;
}

void closeInheritedFds() {
    const long max = ::sysconf(_SC_OPEN_MAX);
    // Descriptors 0 to 2 stay open. The bound keeps the loop short when the limit is unknown or
    // huge: a limit of 1024 closes 3 to 1023, a limit of 1048576 or -1 closes 3 to 65535.
    for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
}

// Every process below `root`, from the parent links in /proc.
std::vector<pid_t> descendantsOf(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> links;  // (pid, ppid)
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read. Its text is then empty, no
        // parenthesis is found, and it is skipped.
        const std::string stat = readAll(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');  // the command may hold blanks and parentheses
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // Reading starts behind the last parenthesis: "42 (a) b) S 7 ..." gives state S and parent
        // 7, although the command name holds a parenthesis itself.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        links.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid));
    }
    std::vector<pid_t> out;
    // Walks down level by level. With the links (11,10) and (12,11) and root 10, the first pass
    // finds 11, the next 12, and the result is 11, 12. The root itself is not in it.
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        for (const auto &link : links) {
            if (link.second == parent) {
                out.push_back(link.first);
                todo.push_back(link.first);
            }
        }
    }
    return out;
}

}  // namespace

uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port, which getsockname then reports. The socket is
    // closed before the port is used, so another process may take it in between; launch() answers
    // that by trying again with a new port. A return value of 0 means failure.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool waitForLoopbackPort(uint16_t port, pid_t pid, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        if (pid > 0) {
            int status = 0;
            // A child that has already exited ends the wait at once instead of using up the whole
            // time. This call also reaps it, and its exit status is not passed on. With a pid of 0
            // or less only the port is watched.
            if (::waitpid(pid, &status, WNOHANG) == pid) return false;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ---------------------------------------------------------------------------

ProxyProcess::ProxyProcess() {
    char tmpl[] = "/tmp/qxfb-proxy.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
    }
}

ProxyProcess::~ProxyProcess() {
    // The server has to be gone before its folder is removed, or it could still be writing files
    // there. The error_code form below keeps a failed removal from throwing out of the destructor.
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void ProxyProcess::stop() {
    // Makes repeated calls harmless: the subclass destructors call stop() and the base destructor
    // calls it again, but pid_ is -1 after the first time.
    if (pid_ <= 0) return;
    // The proxy, its children (dante) and its helpers (squid starts them in
    // sessions of their own). Those whose parent dies first come to this
    // process (a child subreaper, see launch()), so every one of them is
    // reaped here rather than left as a zombie.
    const std::vector<pid_t> descendants = descendantsOf(pid_);
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Helpers in sessions of their own have left the process group, so the group signal misses
    // them and they are killed one by one. The list had to be taken before the first kill, because
    // orphans get a new parent and can no longer be found below pid_.
    for (pid_t p : descendants) ::kill(p, SIGKILL);
    for (;;) {
        int status = 0;
        // A negative pid waits for any child in that process group, one per call, until none is
        // left.
        const pid_t r = ::waitpid(-pid_, &status, 0);
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        break;  // ECHILD: none left in the group
    }
    // Now the descendants outside the group. Those reaped by the loop above give ECHILD here,
    // which ends their wait at once.
    for (pid_t p : descendants) {
        int status = 0;
        while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

std::string ProxyProcess::log() const {
    return readAll(logPath_);
}

int ProxyProcess::countLog(const std::string &part, const std::string &also) const {
    std::istringstream in(log());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Both texts must be in the same line, in either order. A line counts once, however often
        // it holds them.
        if (line.find(part) != std::string::npos && (also.empty() || line.find(also) != std::string::npos))
            ++n;
    }
    return n;
}

bool ProxyProcess::waitForLog(const std::string &part, double seconds) const {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (log().find(part) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ProxyProcess::launch(const std::function<bool(std::string *)> &configure,
                          const std::vector<std::string> &argv, bool userFiles, std::string *error) {
    if (dir_.empty()) {
        *error = "no temporary folder";
        return false;
    }
    const std::string outPath = dir_ + "/out";
    const std::string passwdPath = dir_ + "/passwd";
    const std::string shadowPath = dir_ + "/shadow";
    // Built before the fork, so that the child allocates nothing: another thread could have held
    // the heap's lock at that moment. The pointers refer to the strings in argv, which outlive the
    // call.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    // Orphans of the proxy (its children when it is killed) are handed to
    // this process instead of init, so that stop() can reap them.
    static const bool kSubreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)kSubreaper;

    std::string reasons;
    // Only a server that does not come up gets another attempt. A missing port, a failed
    // configuration or a failed fork ends the launch at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freeLoopbackPort();
        if (port_ == 0) {
            *error = "no free port";
            return false;
        }
        // Runs after port_ is set, since the configuration names the port, and again for each
        // attempt.
        if (!configure(error)) return false;
        const pid_t pid = ::fork();
        if (pid < 0) {
            *error = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        // The child becomes leader of a new process group numbered like its pid. That is what lets
        // stop() signal and await -pid_ without reaching the test process.
        if (pid == 0) {
            ::setpgid(0, 0);
            // Truncated on each attempt, so the file holds the output of the current one only, and
            // that is what is added to the reasons below.
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0) _exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            // Follows the dup2 calls, because it also closes the original descriptors of the
            // output file and /dev/null.
            closeInheritedFds();
            if (userFiles) {
                // The order matters. The new namespace comes first, then all mounts in it are made
                // private, as on a shared root the bind mounts would otherwise spread to the rest
                // of the system. Only then do the copies cover the two files, visible to this
                // child and its descendants alone.
                if (::unshare(CLONE_NEWNS) != 0 ||
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount(passwdPath.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
                    ::mount(shadowPath.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
                    // Descriptor 2 is the output file by now, so this text ends up in the error
                    // launch() reports.
                    static const char kMsg[] = "mount namespace set-up failed\n";
                    (void)!::write(2, kMsg, sizeof kMsg - 1);
                    _exit(125);
                }
            }
            ::execv(args[0], args.data());
            // Reached only when execv fails. The parent does not look at the code, it just finds
            // the child gone and tries again.
            _exit(127);
        }
        ::setpgid(pid, pid);  // also here, whichever runs first
        pid_ = pid;
        if (waitForLoopbackPort(port_, pid_, 15)) return true;
        // Comes before the output is read, so that no process is still adding to it. stop() resets
        // pid_ but leaves port_, which the message needs.
        stop();
        reasons += "attempt on port " + std::to_string(port_) + ": " + readAll(outPath) + "\n";
    }
    *error = argv[0] + " did not start:\n" + reasons;
    return false;
}

// ---------------------------------------------------------------------------

SquidProxy::SquidProxy(SquidAuth auth, std::string user, std::string password)
    : auth_(auth), user_(std::move(user)), password_(std::move(password)) {}

SquidProxy::~SquidProxy() {
    stop();
}

bool SquidProxy::writeConfig(std::string *error) {
    const std::string d = dir_;
    std::ostringstream conf;
    conf << "http_port 127.0.0.1:" << port_ << "\n"
         << "visible_hostname localhost\n"
         << "pid_filename " << d << "/squid.pid\n"
         << "cache_log " << d << "/cache.log\n"
         << "access_log stdio:" << d << "/access.log\n"
         << "cache_store_log none\n"
         << "cache deny all\n"
         << "pinger_enable off\n"
         << "dns_nameservers 127.0.0.1\n"
         << "udp_incoming_address 127.0.0.1\n"
         << "udp_outgoing_address 127.0.0.1\n"
         << "coredump_dir " << d << "\n"
         << "shutdown_lifetime 0 seconds\n";
    // kBasicDigest enters this block and the next one, so that squid offers both schemes.
    if (auth_ == SquidAuth::kBasic || auth_ == SquidAuth::kBasicDigest) {
        const std::string hash = commandOutput("openssl passwd -5 '" + password_ + "'");
        if (hash.empty()) {
            *error = "openssl passwd failed";
            return false;
        }
        if (!writeText(d + "/basic.pw", user_ + ":" + hash + "\n", 0644)) {
            *error = "cannot write basic.pw";
            return false;
        }
        conf << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << d << "/basic.pw\n"
             << "auth_param basic realm qxfb-test\n";
    }
    if (auth_ == SquidAuth::kDigest || auth_ == SquidAuth::kBasicDigest) {
        // Unlike basic.pw this file holds the password itself: a digest response is computed from
        // the password, which can not be recovered from a salted hash.
        if (!writeText(d + "/digest.pw", user_ + ":" + password_ + "\n", 0644)) {
            *error = "cannot write digest.pw";
            return false;
        }
        conf << "auth_param digest program /usr/lib/squid/digest_file_auth " << d << "/digest.pw\n"
             << "auth_param digest realm qxfb-test\n";
    }
    if (auth_ == SquidAuth::kNone) {
        conf << "acl loopback src 127.0.0.1/32\n"
             << "http_access allow loopback\n";
    } else {
        conf << "acl authed proxy_auth REQUIRED\n"
             << "http_access allow authed\n";
    }
    // Squid applies the first http_access rule that matches, so this one has to stay behind the
    // allow lines. Ahead of them it would refuse every request.
    conf << "http_access deny all\n";
    if (!writeText(d + "/squid.conf", conf.str(), 0644)) {
        *error = "cannot write squid.conf";
        return false;
    }
    return true;
}

bool SquidProxy::start(std::string *error) {
    // mkdtemp made the folder for the user running the tests, and with mode 0755 no other ordinary
    // user can create files in it. Giving it away normally takes root rights, so without them the
    // start ends here.
    if (dir_.empty() || !chownToProxyUser(dir_)) {
        *error = "cannot give the folder to user proxy";
        return false;
    }
    logPath_ = dir_ + "/access.log";
    // -N keeps squid in the foreground, so that the forked pid stays that of the server.
    return launch([this](std::string *e) { return writeConfig(e); },
                  {"/usr/sbin/squid", "-N", "-f", dir_ + "/squid.conf"}, false, error);
}

// ---------------------------------------------------------------------------

DanteProxy::DanteProxy(DanteSocks5 socks5) : socks5_(socks5) {}

DanteProxy::~DanteProxy() {
    stop();
}

bool DanteProxy::writeConfig(std::string *error) {
    std::ostringstream conf;
    // SOCKS4 has no password exchange, so its rule keeps the method "none" even with kUsername,
    // and the general list then has to name both methods. The SOCKS5 rule asks for the user name
    // in that case. The block rule comes last because the first matching rule decides.
    conf << "logoutput: " << dir_ << "/dante.log\n"
         << "internal: 127.0.0.1 port = " << port_ << "\n"
         << "external: 127.0.0.1\n"
         << "clientmethod: none\n"
         << (socks5_ == DanteSocks5::kUsername ? "socksmethod: username none\n" : "socksmethod: none\n")
         << "user.privileged: root\n"
         << "user.unprivileged: nobody\n"
         << "client pass {\n"
         << "  from: 127.0.0.1/32 to: 127.0.0.1/32\n"
         << "  log: error\n"
         << "}\n"
         << "socks pass {\n"
         << "  from: 127.0.0.1/32 to: 127.0.0.1/32\n"
         << "  proxyprotocol: socks_v5\n"
         << (socks5_ == DanteSocks5::kUsername ? "  socksmethod: username\n" : "  socksmethod: none\n")
         << "  log: connect disconnect error\n"
         << "}\n"
         << "socks pass {\n"
         << "  from: 127.0.0.1/32 to: 127.0.0.1/32\n"
         << "  proxyprotocol: socks_v4\n"
         << "  socksmethod: none\n"
         << "  log: connect disconnect error\n"
         << "}\n"
         << "socks block {\n"
         << "  from: 0.0.0.0/0 to: 0.0.0.0/0\n"
         << "  log: connect error\n"
         << "}\n";
    if (!writeText(dir_ + "/danted.conf", conf.str(), 0644)) {
        *error = "cannot write danted.conf";
        return false;
    }
    return true;
}

bool DanteProxy::writeUserFiles(std::string *error) {
    const std::string hash = commandOutput(std::string("openssl passwd -6 '") + kPassword + "'");
    if (hash.empty()) {
        *error = "openssl passwd failed";
        return false;
    }
    // With a namespace the test user exists only in copies of the password files, which launch()
    // mounts over the real ones for the child. The system's own files stay unchanged.
    if (canUseMountNamespace()) {
        std::string passwd = readAll("/etc/passwd");
        std::string shadow = readAll("/etc/shadow");
        if (passwd.empty() || shadow.empty()) {
            *error = "cannot read the system password files";
            return false;
        }
        // Without a final line feed the new entry would run on from the last one and spoil both.
        if (passwd.back() != '\n') passwd += '\n';
        if (shadow.back() != '\n') shadow += '\n';
        // The "x" says that the password hash is in the shadow file, where the next line puts it
        // under the same name.
        passwd += std::string(kUser) + ":x:64999:64999:qxfb test:/nonexistent:/usr/sbin/nologin\n";
        shadow += std::string(kUser) + ":" + hash + ":19000:0:99999:7:::\n";
        if (!writeText(dir_ + "/passwd", passwd, 0644) || !writeText(dir_ + "/shadow", shadow, 0640)) {
            *error = "cannot write the password file copies";
            return false;
        }
        return true;
    }
    // No namespace: a real system user.
    if (::getpwnam(kUser) == nullptr) {
        // An existing user is kept. Its password is set below in either case, so an earlier one
        // does not matter.
        const std::string add = std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                                kUser + " >/dev/null 2>&1";
        if (std::system(add.c_str()) != 0) {
            *error = "useradd failed";
            return false;
        }
    }
    // -e tells chpasswd that the password is already hashed. The single quotes keep the shell from
    // expanding the "$" signs in the hash.
    const std::string set = std::string("echo '") + kUser + ":" + hash + "' | chpasswd -e >/dev/null 2>&1";
    if (std::system(set.c_str()) != 0) {
        *error = "chpasswd failed";
        return false;
    }
    return true;
}

bool DanteProxy::start(std::string *error) {
    if (dir_.empty()) {
        *error = "no temporary folder";
        return false;
    }
    logPath_ = dir_ + "/dante.log";
    // Written once, before launch(), because the child mounts these files and their content does
    // not depend on the port, unlike danted.conf.
    if (socks5_ == DanteSocks5::kUsername && !writeUserFiles(error)) return false;
    const bool userFiles = socks5_ == DanteSocks5::kUsername && canUseMountNamespace();
    return launch([this](std::string *e) { return writeConfig(e); },
                  {"/usr/sbin/danted", "-f", dir_ + "/danted.conf", "-p", dir_ + "/danted.pid"}, userFiles,
                  error);
}

}  // namespace qxfbtest
