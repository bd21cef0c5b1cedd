// The package lists of the queue (FbPkgList of FbPkgEntry): entries carry
// their own links, a list keeps head and tail. No function here takes a
// lock: whoever owns the list guards it.
#ifndef QXFB_LIST_H
#define QXFB_LIST_H

#include <cstdint>

#include "qxfb_ctx.h"

// Appends `e` (its link is cleared).
void _listAppend(FbPkgList *list, FbPkgEntry *e);
// Moves every entry of `src` to the end of `dst`; `src` is left empty.
void _listConcat(FbPkgList *dst, FbPkgList *src);
// Moves every entry of `src` in front of `dst`; `src` is left empty.
void _listPrepend(FbPkgList *dst, FbPkgList *src);
// Takes the first entry off (its link cleared), nullptr when empty.
FbPkgEntry *_listPop(FbPkgList *list);
uint32_t _listCount(const FbPkgList *list);
// Frees every entry and leaves the list empty.
void _freeList(FbPkgList *list);

#endif  // QXFB_LIST_H
