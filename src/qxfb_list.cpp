#include "qxfb_list.h"

#include <cstdlib>

void _listAppend(FbPkgList *list, FbPkgEntry *e) {
    e->next = nullptr;
    if (list->tail != nullptr) {
        list->tail->next = e;
    } else {
        list->head = e;
    }
    list->tail = e;
}

void _listConcat(FbPkgList *dst, FbPkgList *src) {
    if (src->head == nullptr) return;
    if (dst->tail != nullptr) {
        dst->tail->next = src->head;
    } else {
        dst->head = src->head;
    }
    dst->tail = src->tail;
    *src = FbPkgList{};
}

void _listPrepend(FbPkgList *dst, FbPkgList *src) {
    if (src->head == nullptr) return;
    src->tail->next = dst->head;
    if (dst->tail == nullptr) dst->tail = src->tail;
    dst->head = src->head;
    *src = FbPkgList{};
}

FbPkgEntry *_listPop(FbPkgList *list) {
    FbPkgEntry *e = list->head;
    if (e == nullptr) return nullptr;
    list->head = e->next;
    if (list->head == nullptr) list->tail = nullptr;
    e->next = nullptr;
    return e;
}

uint32_t _listCount(const FbPkgList *list) {
    uint32_t n = 0;
    for (const FbPkgEntry *e = list->head; e != nullptr; e = e->next) ++n;
    return n;
}

void _freeList(FbPkgList *list) {
    FbPkgEntry *e = list->head;
    while (e != nullptr) {
        FbPkgEntry *next = e->next;
        std::free(e);
        e = next;
    }
    *list = FbPkgList{};
}
