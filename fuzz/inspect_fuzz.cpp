// qxfb-inspect on working folders made from the input (packages with valid
// and broken tag blocks, raw files, key files, symbolic links, directories,
// FIFOs, hard links; see support/folder_input.h), in text and JSON and with
// each header option. After every run:
// - nothing in the folder, and nothing outside it, has changed;
// - the tool exits 0 (the folder can be read);
// - the JSON output is one object that ends with its totals, and its
//   counts agree with the entries it lists.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/folder_input.h"
#include "support/inspect_runner.h"

namespace {

qxfbfuzz::FolderPlace gPlace;

void fail(const char *what, const std::string &out) {
    const int shown = static_cast<int>(out.size() > 2000 ? 2000 : out.size());
    std::fprintf(stderr, "inspect_fuzz: %s\n%.*s\n", what, shown, out.c_str());
    std::abort();
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void checkJson(const std::string &out) {
    if (out.empty() || out.front() != '{' || out.find("\"totals\":{") == std::string::npos) {
        fail("JSON output is not the document", out);
    }
    size_t end = out.size();
    while (end > 0 && (out[end - 1] == '\n' || out[end - 1] == ' ')) --end;
    if (end < 2 || out.substr(end - 2, 2) != "}}") fail("JSON output does not end its totals", out);
    // Every entry carries its fate; the removed ones are counted.
    const size_t removes = count(out, "\"atNextStart\":\"remove\"");
    const std::string key = "\"removedAtNextStart\":";
    const size_t at = out.find(key);
    if (at == std::string::npos ||
        std::strtoull(out.c_str() + at + key.size(), nullptr, 10) != removes) {
        fail("removed count differs from the entries", out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gPlace = qxfbfuzz::makePlace("inspect_fuzz");
    std::atexit([] { qxfbfuzz::removePlace(gPlace); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    qxfbfuzz::clearFolder(gPlace.work, false);
    qxfbfuzz::buildFolder(gPlace, data + 1, size - 1);
    const qxfbfuzz::Snapshot before = qxfbfuzz::snapshot(gPlace.root);

    static const std::vector<std::string> kHeaderOptions[] = {
        {}, {"--headers"}, {"--no-headers"}, {"--max-headers", "1"}};
    std::vector<std::string> args = kHeaderOptions[data[0] % 4];
    if ((data[0] & 4u) != 0) args.insert(args.end(), {"--pool-size", std::to_string(data[0] >> 3)});
    std::string out;
    std::vector<std::string> json = args;
    json.push_back("--json");
    json.push_back(gPlace.work);
    if (runInspect(json, &out) != 0) fail("JSON run did not succeed", out);
    checkJson(out);
    args.push_back(gPlace.work);
    if (runInspect(args, &out) != 0) fail("text run did not succeed", out);
    if (out.empty()) fail("text output empty", out);

    if (qxfbfuzz::snapshot(gPlace.root) != before) {
        fail("the folder or its surroundings changed", "");
    }
    return 0;
}
