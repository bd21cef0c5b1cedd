// qxfb-inspect as a function for the fuzz targets: the tool's own source
// with its main() renamed, its standard output captured in memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#define main qxfb_inspect_main
#include "../../tools/qxfb_inspect.cpp"
#undef main

#include "inspect_runner.h"

int runInspect(const std::vector<std::string> &args, std::string *out) {
    std::vector<std::string> words;
    words.emplace_back("qxfb-inspect");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of `words`, which must not grow from here on.
    for (auto &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    // Text buffered earlier must leave before the switch, or it would land in the sink. The flush
    // after the run likewise sends the tool's last output to the sink before stdout is restored.
    std::fflush(stdout);
    const int sink = memfd_create("qxfb-inspect-out", MFD_CLOEXEC);
    const int saved = dup(STDOUT_FILENO);
    if (sink < 0 || saved < 0 || dup2(sink, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "runInspect: can not capture the output\n");
        std::abort();
    }
    const int status = qxfb_inspect_main(static_cast<int>(argv.size() - 1), argv.data());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    out->clear();
    char buf[65536];
    off_t off = 0;
    ssize_t n;
    // The tool's writes left the shared file offset at the end, so pread() reads from an offset of
    // its own, starting at 0.
    while ((n = pread(sink, buf, sizeof buf, off)) > 0) {
        out->append(buf, static_cast<size_t>(n));
        off += n;
    }
    close(sink);
    return status;
}
