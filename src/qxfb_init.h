// Engine-wide state and engine initialisation.
//
// The state is one copy per process. The host initialises and uninitialises
// the engine while no other engine call runs, so it carries no lock; the mode
// flag is read by every part that allocates or locks context memory.
#ifndef QXFB_INIT_H
#define QXFB_INIT_H

#include <cstdint>

// 0 not initialised, 1 private contexts, 2 shared contexts.
extern uint32_t sgnInitType;
// Shared-context mode: set by a type 2 initialisation; never cleared.
extern uint8_t sgbSharedCtx;

inline bool qx_fb_isEngineInitialized() { return sgnInitType != 0; }

[[nodiscard]] int32_t qx_fb_initEng(uint32_t initType, const void *initParam);
int32_t qx_fb_uninitEng();

// Fills `buf` with a fresh lower-case GUID text; *pSize is in/out.
[[nodiscard]] int32_t qx_fb_genGuid(char *buf, uint32_t *pSize);

#endif  // QXFB_INIT_H
