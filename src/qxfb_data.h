// Feedback content: adding data to a handle, internal data, and sending.
#ifndef QXFB_DATA_H
#define QXFB_DATA_H

#include <cstdint>

#include "qxfbeng.h"

[[nodiscard]] int32_t qx_fb_addFbData(FbHandle *handle, uint32_t dataType, const void *data,
                                      uint32_t size);
[[nodiscard]] int32_t qx_fb_addFbMemoryDump(FbHandle *handle, uint32_t fileType,
                                            const void *fileData, uint32_t fileSize,
                                            uint32_t dumpType, const void *dumpData,
                                            uint32_t dumpSize);
[[nodiscard]] int32_t qx_fb_sendFbData(FbHandle *handle, uint32_t sendArg);

#endif  // QXFB_DATA_H
