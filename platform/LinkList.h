// Intrusive doubly linked node, embedded in the records it links. A node on no list
// links to itself; lists may be circular around a head node or end in null.
#pragma once

#include "platform/export.h"

typedef struct DUZ2_LINKLIST_NODE {
    struct DUZ2_LINKLIST_NODE* next;
    struct DUZ2_LINKLIST_NODE* prev;
} DUZ2_LINKLIST_NODE;

KQG_EXPORT void utlLinkListInsert(DUZ2_LINKLIST_NODE* node, DUZ2_LINKLIST_NODE* newNode);
KQG_EXPORT void utlLinkListInsertAfter(DUZ2_LINKLIST_NODE* node, DUZ2_LINKLIST_NODE* newNode);
KQG_EXPORT void utlLinkListDelete(DUZ2_LINKLIST_NODE* node);
