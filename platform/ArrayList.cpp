/*
 * Keeps fixed-size elements in one growable array and threads them onto two circular doubly linked
 * rings, one for free elements and one for used ones. The links are array indices rather than
 * pointers, so they stay valid when growth moves the array. utlArrayListNew takes an element off
 * the free ring, but it joins the used ring and the count only through utlArrayListAdd or
 * utlArrayListInsert. utlArrayListDelete puts it back on the free ring for reuse.
 */
#include "platform/ArrayList.h"

#include <string.h>

#include "platform/OS/Linux/os_mem_icd.h"

namespace {

constexpr int kNone = -1;
constexpr int kOutOfMemory = static_cast<int>(0x80000002);

UTIL_ARRAYLIST_LINK* linkOf(UTIL_ARRAYLIST* list, unsigned int index) {
    return reinterpret_cast<UTIL_ARRAYLIST_LINK*>(list->elements + static_cast<size_t>(index) * list->elementSize);
}

// Puts the lone element `index` just before `before` on before's ring.
void linkBefore(UTIL_ARRAYLIST* list, unsigned int index, unsigned int before) {
    UTIL_ARRAYLIST_LINK* element = linkOf(list, index);
    UTIL_ARRAYLIST_LINK* next = linkOf(list, before);
    // The old neighbour must be read here, before next->prev is overwritten below. A ring of one
    // works too, since its prev is itself.
    element->prev = next->prev;
    element->next = before;
    linkOf(list, next->prev)->next = index;
    next->prev = index;
}

// Takes the element off its ring and links it to itself.
void unlink(UTIL_ARRAYLIST* list, unsigned int index) {
    UTIL_ARRAYLIST_LINK* element = linkOf(list, index);
    linkOf(list, element->prev)->next = element->next;
    linkOf(list, element->next)->prev = element->prev;
    element->prev = index;
    element->next = index;
}

void linkSelf(UTIL_ARRAYLIST* list, unsigned int index) {
    UTIL_ARRAYLIST_LINK* element = linkOf(list, index);
    element->prev = index;
    element->next = index;
}

// Chains the new elements [first, end) in index order and joins them to the free ring.
void chainFree(UTIL_ARRAYLIST* list, unsigned int first, unsigned int end) {
    // The outer links written here (prev of `first`, next of `last`) point outside the range, and
    // for first = 0 the prev wraps. Both branches below replace them.
    for (unsigned int i = first; i < end; ++i) {
        linkOf(list, i)->prev = i - 1;
        linkOf(list, i)->next = i + 1;
    }
    unsigned int last = end - 1;
    if (list->freeHead == kNone) {
        linkOf(list, first)->prev = last;
        linkOf(list, last)->next = first;
        // The head is the last new element, whose next is `first`: a new list of capacity 4 hands
        // out 3, 0, 1, 2.
        list->freeHead = static_cast<int>(last);
        return;
    }
    unsigned int head = static_cast<unsigned int>(list->freeHead);
    unsigned int tail = linkOf(list, head)->prev;
    linkOf(list, tail)->next = first;
    linkOf(list, first)->prev = tail;
    linkOf(list, last)->next = head;
    linkOf(list, head)->prev = last;
}

}  // namespace

// Only grows: an equal or smaller capacity fails and leaves the list as it was. This also catches
// a doubling that wraps, as 0x80000000 * 2 gives 0.
int utliArrayListSetSize(UTIL_ARRAYLIST* list, unsigned int capacity) {
    unsigned long long bytes = static_cast<unsigned long long>(capacity) * list->elementSize;
    // A size past 32 bits would be cut and the copy below would overrun the new array.
    if (capacity <= list->capacity || bytes > 0xFFFFFFFFull) {
        return kOutOfMemory;
    }
    void* elements = nullptr;
    if (osAllocMem(static_cast<unsigned int>(bytes), OS_TAG_DKQ, &elements) != OS_MEM_OK) {
        return kOutOfMemory;
    }
    if (list->elements) {
        memcpy(elements, list->elements, static_cast<size_t>(list->capacity) * list->elementSize);
        osFreeMem(list->elements);
    }
    list->elements = static_cast<unsigned char*>(elements);
    // Must run before capacity is updated, because the old capacity is the first new index.
    chainFree(list, list->capacity, capacity);
    list->capacity = capacity;
    return 0;
}

// A capacity of 0 yields null, since utliArrayListSetSize refuses to "grow" from 0 to 0.
UTIL_ARRAYLIST* utlArrayListCreate(unsigned int elementSize, unsigned int capacity) {
    // Every element must at least hold its link header.
    if (elementSize < sizeof(UTIL_ARRAYLIST_LINK)) {
        return nullptr;
    }
    UTIL_ARRAYLIST* list = nullptr;
    if (osAllocMem(sizeof(UTIL_ARRAYLIST), OS_TAG_DKQ, reinterpret_cast<void**>(&list)) != OS_MEM_OK) {
        return nullptr;
    }
    // elements, capacity and count are not set here although utliArrayListSetSize reads the first
    // two, so the block has to come zeroed from osAllocMem.
    list->elementSize = elementSize;
    list->freeHead = kNone;
    list->usedHead = kNone;
    if (utliArrayListSetSize(list, capacity) != 0) {
        osFreeMem(list);
        return nullptr;
    }
    return list;
}

void utlArrayListDestroy(UTIL_ARRAYLIST* list) {
    if (!list) {
        return;
    }
    osFreeMem(list->elements);
    osFreeMem(list);
}

// May move the array, so pointers from utlArrayListGetAt must be fetched again afterwards; indices
// stay good.
unsigned int utlArrayListNew(UTIL_ARRAYLIST* list) {
    if (list->freeHead == kNone && utliArrayListSetSize(list, list->capacity * 2) != 0) {
        return UTIL_ARRAYLIST_NONE;
    }
    unsigned int index = static_cast<unsigned int>(list->freeHead);
    UTIL_ARRAYLIST_LINK* element = linkOf(list, index);
    if (element->next == index) {
        list->freeHead = kNone;
    } else {
        list->freeHead = static_cast<int>(element->next);
        unlink(list, index);
    }
    memset(element, 0, list->elementSize);
    // The memset also zeroed the links, which would now name element 0.
    linkSelf(list, index);
    return index;
}

void utlArrayListAdd(UTIL_ARRAYLIST* list, unsigned int index, int append) {
    if (list->usedHead == kNone) {
        linkSelf(list, index);
        list->usedHead = static_cast<int>(index);
    } else {
        // On a ring, the place before the head is the tail. Appending and prepending therefore
        // link alike and differ only in whether the head moves.
        linkBefore(list, index, static_cast<unsigned int>(list->usedHead));
        if (!append) {
            list->usedHead = static_cast<int>(index);
        }
    }
    list->count++;
}

// `after` must be on the used ring. Inserting after the tail makes the element the new tail, as
// the head stays put.
void utlArrayListInsert(UTIL_ARRAYLIST* list, unsigned int index, unsigned int after) {
    linkBefore(list, index, linkOf(list, after)->next);
    list->count++;
}

// Returns the used head after the removal, not the successor of the deleted element; 0xFFFFFFFF
// once the ring is empty.
unsigned int utlArrayListDelete(UTIL_ARRAYLIST* list, unsigned int index) {
    UTIL_ARRAYLIST_LINK* element = linkOf(list, index);
    if (element->next == index) {
        list->usedHead = kNone;
    } else {
        if (list->usedHead == static_cast<int>(index)) {
            list->usedHead = static_cast<int>(element->next);
        }
        unlink(list, index);
    }
    if (list->freeHead != kNone) {
        linkBefore(list, index, static_cast<unsigned int>(list->freeHead));
    }
    // The freed element becomes the free head, so the next utlArrayListNew reuses it first.
    list->freeHead = static_cast<int>(index);
    list->count--;
    return static_cast<unsigned int>(list->usedHead);
}

void utlArrayListDeleteAll(UTIL_ARRAYLIST* list) {
    while (list->usedHead != kNone) {
        utlArrayListDelete(list, static_cast<unsigned int>(list->usedHead));
    }
}

// Claims a particular index and puts it at the head of the used ring. The element must not be in
// use already, and its payload is not cleared.
unsigned int utlArrayListReserve(UTIL_ARRAYLIST* list, unsigned int index) {
    if (index >= list->capacity) {
        return UTIL_ARRAYLIST_NONE;
    }
    UTIL_ARRAYLIST_LINK* element = linkOf(list, index);
    bool alone = element->next == index;
    if (list->freeHead == static_cast<int>(index)) {
        // Move the free head on before unlink, which resets element->next to the element itself.
        list->freeHead = alone ? kNone : static_cast<int>(element->next);
    }
    if (!alone) {
        unlink(list, index);
    }
    utlArrayListAdd(list, index, 0);
    return index;
}

// The pointer is to the link header; the payload follows it. The index is not checked against the
// capacity.
void* utlArrayListGetAt(UTIL_ARRAYLIST* list, unsigned int index) { return linkOf(list, index); }

unsigned int utlArrayListGetHead(UTIL_ARRAYLIST* list) { return static_cast<unsigned int>(list->usedHead); }

unsigned int utlArrayListGetCount(UTIL_ARRAYLIST* list) { return list->count; }

// The tail's next is the head, so a walk has to stop when it returns to its starting index.
unsigned int utlArrayListGetNext(UTIL_ARRAYLIST* list, unsigned int index) { return linkOf(list, index)->next; }

// Returns the first match from the head. The key must supply elementSize less the link header in
// bytes, and padding bytes count in the comparison.
unsigned int utlArrayListLookFor(UTIL_ARRAYLIST* list, const void* key) {
    if (list->usedHead == kNone) {
        return UTIL_ARRAYLIST_NONE;
    }
    size_t payloadSize = list->elementSize - sizeof(UTIL_ARRAYLIST_LINK);
    unsigned int head = static_cast<unsigned int>(list->usedHead);
    unsigned int index = head;
    do {
        if (memcmp(linkOf(list, index) + 1, key, payloadSize) == 0) {
            return index;
        }
        index = linkOf(list, index)->next;
    } while (index != head);
    return UTIL_ARRAYLIST_NONE;
}
