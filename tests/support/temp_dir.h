// A fresh folder under /tmp, removed with everything in it afterwards.
#ifndef QXFB_TEST_TEMP_DIR_H
#define QXFB_TEST_TEMP_DIR_H

#include <string>
#include <vector>

namespace qxfbtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

// Whole content of a file ("" when it can not be read).
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
bool fileExists(const std::string &path);
// Names in `dir` that do not begin with ".", sorted (empty when it can not
// be listed).
std::vector<std::string> listFolder(const std::string &dir);

}  // namespace qxfbtest

#endif
