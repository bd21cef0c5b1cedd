/*
 * Runs a local HTTPS feedback server as a child process for tests and prepares the certificates
 * and client container it needs. Certificates come from a script and are cached on disk between
 * test processes, behind a file lock; within a process the directory and the container are each
 * made once. Starting a server spawns its script and waits until it publishes its port in a file.
 * Tests then steer it with control requests over libcurl and read what it recorded from files in
 * its data folder. Failures are reported as gtest failures, mostly together with an empty string
 * or false, so callers must still check results.
 */
#include "fbs_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine_fixture.h"

// POSIX leaves the declaration of this variable to the program; spawn() passes it on so children
// inherit the test's environment.
extern char **environ;

namespace qxfbtest {
namespace {

namespace fs = std::filesystem;

const char kServerScript[] = QXFB_SOURCE_DIR "/tools/fbs-testserver";
const char kMkcertsScript[] = QXFB_SOURCE_DIR "/tools/fbs-mkcerts";
// Lies in the build tree and outlives the process, so test programs running at the same time share
// it; hence the lock in makeCertDir().
const char kCertCache[] = QXFB_BINARY_DIR "/test-certs";

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Starts `argv` with stdin from /dev/null and stdout/stderr appended to the
// given files; -1 on failure.
pid_t spawn(const std::vector<std::string> &argv, const std::string &outFile,
            const std::string &errFile) {
    // Files rather than pipes take the output, so a child that writes a lot can't block on a
    // reader. O_APPEND keeps earlier output when a server is restarted with the same files.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // The pointers refer to the strings in `argv`, which outlive the call. The array must end in a
    // null pointer, and args[0] must be a path because posix_spawn doesn't search PATH.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Reaps the child and returns its exit code. A child ended by a signal gives -1, the same as a
// failed wait; a wait interrupted by a signal is repeated.
int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Splits at newlines and drops empty lines: "a\n\nb\n" gives "a" and "b".
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// Identifies the version of fbs-mkcerts the cached certificates came from.
std::string mkcertsStamp() {
    // Size and modification time stand in for the content, so editing the script changes the
    // stamp. The text is only compared for equality, so the nanoseconds need no padding. An empty
    // stamp makes makeCertDir() run the script again.
    struct stat st;
    if (stat(kMkcertsScript, &st) != 0) return "";
    return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + "\n";
}

// Returns the cache directory, rebuilt if its stamp differs from the script's, or "" after
// reporting a failure. The lock covers both check and rebuild, so of several processes starting
// together one builds and the others find a matching stamp.
std::string makeCertDir() {
    const std::string dir = kCertCache;
    const std::string stamp = mkcertsStamp();
    // The lock file sits beside the directory, not in it, because a rebuild deletes and replaces
    // the directory.
    const std::string lockPath = dir + ".lock";
    const int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0 || flock(lockFd, LOCK_EX) != 0) {
        ADD_FAILURE() << "can not lock " << lockPath << ": " << std::strerror(errno);
        if (lockFd >= 0) close(lockFd);
        return "";
    }
    std::string result = dir;
    if (stamp.empty() || readFile(dir + "/stamp") != stamp) {
        // Built under a name of its own and renamed when complete, so a script that fails halfway
        // leaves the old cache untouched. Leftovers of an earlier process with the same pid are
        // removed first.
        const std::string fresh = dir + ".new." + std::to_string(getpid());
        std::error_code ec;
        fs::remove_all(fresh, ec);
        ProgramResult made = runProgram({kMkcertsScript, fresh});
        if (made.status != 0) {
            ADD_FAILURE() << "fbs-mkcerts failed (" << made.status << "): " << made.err;
            fs::remove_all(fresh, ec);
            result = "";
        } else {
            writeFile(fresh + "/stamp", stamp);
            // rename() can't replace a directory that has entries, so the old one must go first.
            fs::remove_all(dir, ec);
            if (rename(fresh.c_str(), dir.c_str()) != 0) {
                ADD_FAILURE() << "can not rename " << fresh << ": " << std::strerror(errno);
                fs::remove_all(fresh, ec);
                result = "";
            }
        }
    }
    flock(lockFd, LOCK_UN);
    close(lockFd);
    return result;
}

// libcurl write callback; it may run several times for one answer, so it appends. Returning
// anything but the full byte count would make libcurl abort the transfer.
size_t appendBody(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

// Rereads the file until it has `atLeast` lines, for about 10 s (1000 waits of 10 ms). On timeout
// it returns what is there, so callers must check the size; with 0 it reads once and doesn't wait.
std::vector<std::string> waitLines(const std::string &path, size_t atLeast) {
    std::vector<std::string> out = lines(readFile(path));
    for (int i = 0; i < 1000 && out.size() < atLeast; ++i) {
        sleepMs(10);
        out = lines(readFile(path));
    }
    return out;
}

}  // namespace

// A failure is cached too: the result then stays "" for the rest of the process, and the script
// isn't run again.
const std::string &fbsCertDir() {
    static std::once_flag once;
    static std::string dir;
    std::call_once(once, [] { dir = makeCertDir(); });
    return dir;
}

std::string fbsCertFile(const std::string &name) { return fbsCertDir() + "/" + name; }

// Status is the exit code, or -1 if the program didn't start or was ended by a signal. The output
// is read after the exit, so it is complete, and before `tmp` goes out of scope.
ProgramResult runProgram(const std::vector<std::string> &argv) {
    TempDir tmp;
    const std::string out = tmp.file("out");
    const std::string err = tmp.file("err");
    ProgramResult result{-1, "", ""};
    const pid_t pid = spawn(argv, out, err);
    if (pid < 0) {
        result.err = "can not start " + argv.at(0);
        return result;
    }
    result.status = waitExit(pid);
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

std::string mkcertPath() { return QXFB_BINARY_DIR "/tools/qxfb-mkcert"; }

std::vector<std::string> mkcertCommand() {
    const std::string launcher = QXFB_BINARY_DIR "/tools/qxfb-mkcert.launch";
    // Run through /bin/sh, the launcher needs no execute permission. Callers append their
    // arguments to either form.
    if (fileExists(launcher)) return {"/bin/sh", launcher};
    return {mkcertPath()};
}

// Returns the container's bytes, since the file itself goes away with `tmp`; "" means failure. An
// empty `chain` leaves the option out.
std::string makeCertContainer(const std::string &ca, const std::string &cert,
                              const std::string &key, const std::string &chain) {
    TempDir tmp;
    std::vector<std::string> argv = mkcertCommand();
    const std::string out = tmp.file("container");
    argv.insert(argv.end(), {"--ca", ca, "--cert", cert, "--key", key, "-o", out});
    if (!chain.empty()) {
        argv.push_back("--chain");
        argv.push_back(chain);
    }
    ProgramResult made = runProgram(argv);
    if (made.status != 0) {
        ADD_FAILURE() << "qxfb-mkcert failed (" << made.status << "): " << made.err;
        return "";
    }
    return readFile(out);
}

// Returns void because the ASSERT macros need it. A failed assertion only leaves this function, so
// the caller must check for a fatal failure before going on. The server stays owned by
// FbsServer::shared().
void useSharedServer(QX_FB_CTX *ctx, FbsServer **ppServer) {
    FbsServer *server = &FbsServer::shared();
    *ppServer = server;
    ASSERT_TRUE(server->running());
    // The server outlives single tests, so this is sent before the context is pointed at it.
    server->control(R"({"reset": true, "clear": true})");
    FBS_INFO fbs = makeFbsInfo("127.0.0.1", server->port());
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    const std::string &cert = server->container();
    ASSERT_FALSE(cert.empty());
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_CERT, cert.data(),
                                        static_cast<uint32_t>(cert.size())));
    // sizeof counts the terminating null: 36 characters and 1 make 37 bytes.
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx, QX_FB_CTX_OPT_GUID, kTestGuid, sizeof kTestGuid));
}

const std::string &fbsContainer() {
    static std::once_flag once;
    static std::string container;
    std::call_once(once, [] {
        // Without a directory, fbsCertFile() would yield paths in the root folder, such as
        // "/ca.pem".
        if (fbsCertDir().empty()) return;
        container = makeCertContainer(fbsCertFile("ca.pem"), fbsCertFile("client.pem"),
                                      fbsCertFile("client.key"));
    });
    return container;
}

// dataDir_ is derived from tmp_, so tmp_ has to be declared before it in the class. The result of
// start() can't be returned from here; users have to ask running().
FbsServer::FbsServer(FbsServerCert cert, std::vector<std::string> extraArgs)
    : dataDir_(tmp_.file("data")) {
    start(cert, extraArgs);
}

// Runs before the members are destroyed, so the child has ended by the time its temporary folder
// goes.
FbsServer::~FbsServer() { stop(); }

// Started on first use and stopped by the static's destructor at normal process exit.
FbsServer &FbsServer::shared() {
    static FbsServer server;
    return server;
}

std::string FbsServer::url(const std::string &path) const {
    return "https://localhost:" + std::to_string(port_) + path;
}

bool FbsServer::start(FbsServerCert cert, const std::vector<std::string> &extraArgs) {
    if (fbsCertDir().empty()) return false;
    std::string certFile = fbsCertFile("server.pem");
    std::string keyFile = fbsCertFile("server.key");
    if (cert == FbsServerCert::Rogue) {
        certFile = fbsCertFile("rogue-server.pem");
        keyFile = fbsCertFile("rogue-server.key");
    } else if (cert == FbsServerCert::Expired) {
        // Only the certificate changes here; it is used with the ordinary server key.
        certFile = fbsCertFile("expired-server.pem");
    } else if (cert == FbsServerCert::ThroughClient) {
        certFile = fbsCertFile("minted-server-chain.pem");
        keyFile = fbsCertFile("minted-server.key");
    }
    const std::string portFile = tmp_.file("port");
    // A port file left by an earlier start would be taken for the new server's answer.
    unlink(portFile.c_str());
    std::vector<std::string> argv = {kServerScript, "--quiet",
                                     "--bind",      "127.0.0.1",
                                     "--port",      std::to_string(port_),
                                     "--port-file", portFile,
                                     "--cert",      certFile,
                                     "--key",       keyFile,
                                     "--ca",        fbsCertFile("ca.pem"),
                                     "--data-dir",  dataDir_};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    const std::string errFile = tmp_.file("server.err");
    pid_ = spawn(argv, tmp_.file("server.out"), errFile);
    if (pid_ < 0) {
        ADD_FAILURE() << "can not start " << kServerScript;
        return false;
    }
    // The server writes the port file once it listens (about 0.2 s).
    for (int i = 0; i < 3000; ++i) {
        const std::string text = readFile(portFile);
        // The final newline shows the number is complete; without this check a partly written
        // "54321" could be read as 543.
        if (!text.empty() && text.back() == '\n') {
            port_ = static_cast<uint16_t>(std::stoi(text));
            return true;
        }
        int status = 0;
        // Notices a server that exits early at once instead of after the full wait of about 15 s
        // (3000 times 5 ms). The call also reaps it, so pid_ is cleared and stop() won't signal a
        // pid that may be reused.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "fbs-testserver exited: " << readFile(errFile);
            return false;
        }
        sleepMs(5);
    }
    ADD_FAILURE() << "fbs-testserver did not start: " << readFile(errFile);
    stop();
    return false;
}

void FbsServer::stop() {
    // Besides making a second call harmless, this keeps kill() from getting 0 or -1, which address
    // a whole process group or every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Allows about 10 s for an orderly exit; after that SIGKILL, which can't be caught, lets the
    // blocking wait finish.
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        sleepMs(10);
    }
    kill(pid_, SIGKILL);
    waitExit(pid_);
    pid_ = -1;
}

bool FbsServer::restart(FbsServerCert cert, std::vector<std::string> extraArgs) {
    stop();
    return start(cert, extraArgs);
}

std::vector<std::string> FbsServer::index(size_t atLeast) const {
    return waitLines(dataDir_ + "/index.jsonl", atLeast);
}

std::vector<std::string> FbsServer::requests(size_t atLeast) const {
    return waitLines(dataDir_ + "/requests.jsonl", atLeast);
}

std::string FbsServer::serverLog() const { return readFile(tmp_.file("server.err")); }

// Sends a POST with `body`, or a GET when it is null, and returns the answer's text. Anything but
// HTTP 200 is a test failure and gives "".
std::string FbsServer::controlRequest(const std::string *body) const {
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        ADD_FAILURE() << "curl_easy_init failed";
        return "";
    }
    std::string answer;
    const std::string target = url("/_control");
    const std::string ca = caPath();
    const std::string cert = clientCertPath();
    const std::string key = clientKeyPath();
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    // An empty string turns proxies off, including those named in environment variables, so the
    // request goes straight to the local server.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, key.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (body != nullptr) {
        // The size must be set before COPYPOSTFIELDS, which uses it to decide how much to copy.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body->c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status != 200) {
        ADD_FAILURE() << "control request failed: curl " << rc << ", HTTP " << status << ": "
                      << answer;
        return "";
    }
    return answer;
}

std::string FbsServer::control(const std::string &command) const {
    return controlRequest(&command);
}

std::string FbsServer::controlState() const { return controlRequest(nullptr); }

// Finds the first "key": in the text, at whatever depth, and returns its value as text: from {"n":
// 42, "s": "x"} the key n gives 42 and s gives x. The colon must follow the key directly. A
// missing key and an empty string both give "".
std::string jsonField(const std::string &json, const std::string &key) {
    const std::string pattern = "\"" + key + "\":";
    size_t pos = json.find(pattern);
    if (pos == std::string::npos) return "";
    pos += pattern.size();
    while (pos < json.size() && (json[pos] == ' ' || json[pos] == '\t')) ++pos;
    if (pos >= json.size()) return "";
    std::string out;
    // Numbers, true, false and null have no quotes, so they end at a comma, a closing bracket or a
    // space.
    if (json[pos] != '"') {
        while (pos < json.size() && json[pos] != ',' && json[pos] != '}' && json[pos] != ']' &&
               json[pos] != ' ') {
            out += json[pos++];
        }
        return out;
    }
    // Starts behind the opening quote and stops at the first unescaped one; an escaped quote is
    // consumed below and doesn't end the value.
    for (++pos; pos < json.size() && json[pos] != '"'; ++pos) {
        char c = json[pos];
        if (c == '\\' && pos + 1 < json.size()) {
            c = json[++pos];
            switch (c) {
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'u':
                    if (pos + 4 < json.size()) {
                        c = static_cast<char>(std::stoul(json.substr(pos + 1, 4), nullptr, 16));
                        pos += 4;
                    }
                    break;
                default: break;  // \" \\ \/
            }
        }
        out += c;
    }
    return out;
}

}  // namespace qxfbtest
