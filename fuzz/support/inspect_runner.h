// qxfb-inspect run in the fuzzer's process.
#ifndef QXFB_FUZZ_INSPECT_RUNNER_H
#define QXFB_FUZZ_INSPECT_RUNNER_H

#include <string>
#include <vector>

// Runs the tool with `args` (without the program name); its standard output
// goes to *out. Returns the tool's exit status. A usage error exits the
// process, so the arguments must be valid.
int runInspect(const std::vector<std::string> &args, std::string *out);

#endif  // QXFB_FUZZ_INSPECT_RUNNER_H
