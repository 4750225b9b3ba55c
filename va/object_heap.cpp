/*
 * Hands out fixed-size records from buckets that are added but not moved, and threads the free
 * records into a list by index. Init makes the first bucket, allocate pops the head of the list
 * and expands the heap when the list is empty, and free pushes a record back in front, so the
 * record freed last is handed out next. A record's next_free doubles as its state: lookup,
 * iteration, free and destroy compare it with OBJECT_IN_USE. Init has to succeed before records
 * are requested, and they must be freed before destroy.
 */
#include "va/object_heap.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kNoFree = -1;
// The bucket array grows by this many pointers.
constexpr int kBucketStep = 8;
// Only these bits of the base given at init are kept.
constexpr int kIdOffsetMask = 0x7f000000;

// An internal consistency check: ordinary input never fails one.
void heapCheck(bool holds, const char *condition)
{
    if (holds)
        return;
    std::fprintf(stderr, "object heap: check \"%s\" failed\n", condition);
    std::abort();
}

// With an increment of 16, index 35 is record 3 of bucket 2. The index is not checked here:
// callers pass one below heap_size, or, in expand, one whose bucket has just been stored.
object_base_p recordAt(object_heap_p heap, int index)
{
    char *bucket = static_cast<char *>(heap->bucket[index / heap->heap_increment]);
    return reinterpret_cast<object_base_p>(
        bucket + static_cast<size_t>(index % heap->heap_increment) * heap->object_size);
}

// One more bucket of free records, chained in index order in front of the free list.
// 0, or -1 with the heap unchanged.
int expand(object_heap_p heap)
{
    const int newSize = heap->heap_size + heap->heap_increment;
    const int bucketIndex = newSize / heap->heap_increment - 1;
    // Growing this array moves only the bucket pointers, so record addresses stay valid. With 16
    // records a bucket and 8 pointers, the ninth expansion is the first to need more: 144 / 16 - 1
    // = 8.
    if (bucketIndex >= heap->num_buckets) {
        void *grown = std::realloc(heap->bucket,
                                   sizeof(void *) * static_cast<size_t>(heap->num_buckets + kBucketStep));
        if (!grown)
            return -1;
        heap->bucket = static_cast<void **>(grown);
        heap->num_buckets += kBucketStep;
    }
    void *records = std::calloc(static_cast<size_t>(heap->heap_increment),
                                static_cast<size_t>(heap->object_size));
    if (!records)
        return -1;
    heap->bucket[bucketIndex] = records;
    int next = heap->next_free;
    // Walking down makes the chain ascend: in the first bucket record 15 links to -1, 14 to 15,
    // and so on to record 0, which becomes the head.
    for (int i = newSize - 1; i >= heap->heap_size; --i) {
        object_base_p obj = recordAt(heap, i);
        obj->id = i + heap->id_offset;
        obj->next_free = next;
        next = i;
    }
    // The old size is the lowest new index, so it has to be read as the head before the size is
    // raised.
    heap->next_free = heap->heap_size;
    heap->heap_size = newSize;
    return 0;
}

}  // namespace

int object_heap_init(object_heap_p heap, int object_size, int id_offset)
{
    heap->object_size = object_size;
    // The mask clears the low 24 bits, which leaves them for the index: 0x04000010 is kept as
    // 0x04000000.
    heap->id_offset = id_offset & kIdOffsetMask;
    heap->next_free = kNoFree;
    heap->heap_size = 0;
    heap->heap_increment = OBJECT_HEAP_INCREMENT;
    heap->bucket = nullptr;
    heap->num_buckets = 0;
    pthread_mutex_init(&heap->mutex, nullptr);
    if (expand(heap) != 0) {
        heapCheck(!heap->heap_size, "!heap->heap_size");
        heapCheck(!heap->bucket || !heap->bucket[0], "!heap->bucket || !heap->bucket[0]");
        std::free(heap->bucket);
        heap->bucket = nullptr;
        heap->num_buckets = 0;
        pthread_mutex_destroy(&heap->mutex);
        return -1;
    }
    heapCheck(heap->heap_size, "heap->heap_size");
    return 0;
}

int object_heap_allocate(object_heap_p heap)
{
    pthread_mutex_lock(&heap->mutex);
    if (heap->next_free == kNoFree) {
        if (expand(heap) != 0) {
            pthread_mutex_unlock(&heap->mutex);
            return -1;
        }
        heapCheck(heap->next_free >= 0, "heap->next_free >= 0");
    }
    object_base_p obj = recordAt(heap, heap->next_free);
    heap->next_free = obj->next_free;
    pthread_mutex_unlock(&heap->mutex);
    obj->next_free = OBJECT_IN_USE;
    // The id was set at expansion and survives a free, so a reused record comes back under the
    // same identifier.
    return obj->id;
}

// Only identifiers of this heap's own kind resolve: another kind's identifier (another
// base) could otherwise name a record of this heap by its low bits.
object_base_p object_heap_lookup(object_heap_p heap, int id)
{
    pthread_mutex_lock(&heap->mutex);
    // Widened before subtracting, because a very negative id minus the base would overflow an int.
    const long long index = static_cast<long long>(id) - heap->id_offset;
    object_base_p obj = nullptr;
    if (index >= 0 && index < heap->heap_size)
        obj = recordAt(heap, static_cast<int>(index));
    pthread_mutex_unlock(&heap->mutex);
    return obj && obj->next_free == OBJECT_IN_USE ? obj : nullptr;
}

// The cursor holds the index returned last, so -1 makes the first step start at record 0.
object_base_p object_heap_first(object_heap_p heap, object_heap_iterator *iter)
{
    *iter = -1;
    return object_heap_next(heap, iter);
}

object_base_p object_heap_next(object_heap_p heap, object_heap_iterator *iter)
{
    // The mutex is taken for one record at a time, not for the whole walk, so the caller may free
    // the record it was just given and go on.
    for (int index = *iter + 1;; ++index) {
        pthread_mutex_lock(&heap->mutex);
        const bool inHeap = index < heap->heap_size;
        object_base_p obj = inHeap ? recordAt(heap, index) : nullptr;
        pthread_mutex_unlock(&heap->mutex);
        if (!inHeap) {
            *iter = index;
            return nullptr;
        }
        if (obj->next_free == OBJECT_IN_USE) {
            *iter = index;
            return obj;
        }
    }
}

void object_heap_free(object_heap_p heap, object_base_p obj)
{
    if (!obj)
        return;
    // Linking a record that is already free would corrupt the list, so a second free stops the
    // process here.
    heapCheck(obj->next_free == OBJECT_IN_USE, "obj->next_free == -2");
    pthread_mutex_lock(&heap->mutex);
    obj->next_free = heap->next_free;
    // The list links indices, not identifiers, so the base is taken off again.
    heap->next_free = obj->id - heap->id_offset;
    pthread_mutex_unlock(&heap->mutex);
}

void object_heap_destroy(object_heap_p heap)
{
    // The size is 0 after a failed init and after an earlier destroy; in both cases the mutex is
    // already gone and must not be destroyed again.
    if (heap->heap_size) {
        pthread_mutex_destroy(&heap->mutex);
        for (int i = 0; i < heap->heap_size; ++i)
            heapCheck(recordAt(heap, i)->next_free != OBJECT_IN_USE, "obj->next_free != -2");
        // The size gives the number of buckets that exist; num_buckets also counts array entries
        // that were not filled.
        for (int i = 0; i < heap->heap_size / heap->heap_increment; ++i)
            std::free(heap->bucket[i]);
        std::free(heap->bucket);
    }
    heap->bucket = nullptr;
    heap->heap_size = 0;
    heap->next_free = kNoFree;
}
