/*
 * Ties a uniquely named folder to the lifetime of an object, and adds small helpers with which
 * tests read, write, probe and list files.
 */
#include "temp_dir.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qxfbtest {

TempDir::TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qxfbtest.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Failures go to ec, as an exception leaving a destructor would end the program.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> listFolder(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec, a folder that can not be opened yields the end iterator and the loop does not run.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name[0] != '.') out.push_back(name);
    }
    // Directory order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qxfbtest
