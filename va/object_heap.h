// Pools of fixed-size records of one kind of VA object, addressed by identifier = base +
// index. Records never move: a pointer from a lookup stays valid until the record is freed.
//
//   object_heap heap;
//   object_heap_init(&heap, sizeof(object_config), CONFIG_ID_OFFSET);
//   int id = object_heap_allocate(&heap);                  // -1: out of memory
//   auto *config = reinterpret_cast<object_config *>(object_heap_lookup(&heap, id));
//   object_heap_free(&heap, &config->base);
//
// Each heap has its own mutex around allocation, free, lookup and each iteration step;
// it does not guard the records' contents.
#pragma once

#include <pthread.h>

#include "platform/export.h"

// The head of every record.
struct object_base {
    int id;         // base + index, set once
    int next_free;  // OBJECT_IN_USE while in use, else the next free index or -1
};
typedef object_base *object_base_p;

// next_free of a record in use.
constexpr int OBJECT_IN_USE = -2;
// Records added at each expansion.
constexpr int OBJECT_HEAP_INCREMENT = 16;

struct object_heap {
    int object_size;
    int id_offset;
    int next_free;  // -1 when no record is free
    int heap_size;  // records that exist, a multiple of the increment
    int heap_increment;
    pthread_mutex_t mutex;
    void **bucket;  // bucket i holds records i*16 to i*16+15
    int num_buckets;
};
typedef object_heap *object_heap_p;

// The cursor of an iteration, owned by the caller.
typedef int object_heap_iterator;

// 0, with 16 free records; -1 when the first records cannot be had.
KQG_EXPORT int object_heap_init(object_heap_p heap, int object_size, int id_offset);
// The identifier of a record now in use (other fields as the previous user left them),
// or -1 when memory runs out.
KQG_EXPORT int object_heap_allocate(object_heap_p heap);
// The record in use with this identifier of this heap's kind, else null.
KQG_EXPORT object_base_p object_heap_lookup(object_heap_p heap, int id);
// The records in use in index order; null at the end.
KQG_EXPORT object_base_p object_heap_first(object_heap_p heap, object_heap_iterator *iter);
KQG_EXPORT object_base_p object_heap_next(object_heap_p heap, object_heap_iterator *iter);
// Returns a record in use to the free list; null is ignored.
KQG_EXPORT void object_heap_free(object_heap_p heap, object_base_p obj);
// Releases the records, none of which may be in use.
KQG_EXPORT void object_heap_destroy(object_heap_p heap);
