// The package store: the one owner of the working folder's packages.
//
// Every file-system call on a package, a companion ("h.", "d.", "i."), a
// key file or a temporary is made here, through the system-call table of
// src/util/qxuf_sys. The store also keeps the queue in memory (one index
// record per package: ID, kind, sizes, attempts, dedup key), the batch
// pool counters and the queue lists. The package module keeps the pure tag
// codec, the names and the IDs; the send path asks the store for writers,
// placement and registration; the service asks it for the next group and
// settles outcomes with it; the transport is handed loaded payloads and
// open upload sources, never a package ID to open.
#ifndef QXFB_STORE_H
#define QXFB_STORE_H

#include <cstdint>

#include "qxfb_ctx.h"

// ---------------------------------------------------------------------------
// Queue index: records, lists and batch pool counters.

// ---------------------------------------------------------------------------
// Rebuild: the index made afresh from one listing of the folder.

// ---------------------------------------------------------------------------
// Send side: writers, placement, registration, shared folder syncs.

// ---------------------------------------------------------------------------
// Delivery side: the next group loaded, outcomes settled.

#endif  // QXFB_STORE_H
