// GUID generation: calls per second on one and on several threads. The
// generator state of a process is two atomics (last timestamp, clock
// sequence, the node found by the first call of the process); the host's
// interfaces are listed once, so both cases are dominated by the shared
// timestamp and the process ID.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "util/qxuf_guid.h"

namespace {

void BM_GenGuid(benchmark::State &state) {
    uint8_t g[16];
    for (auto _ : state) {
        if (qxuf_genGuid(g) != 0) state.SkipWithError("generation failed");
        benchmark::DoNotOptimize(g);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenGuid)->Threads(1)->Threads(8)->UseRealTime();

void BM_GenGuidGivenNode(benchmark::State &state) {
    const uint8_t addrs[][6] = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
    uint8_t g[16];
    for (auto _ : state) {
        if (qxuf_genGuidWithNodes(addrs, 1, g) != 0) state.SkipWithError("generation failed");
        benchmark::DoNotOptimize(g);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenGuidGivenNode)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
