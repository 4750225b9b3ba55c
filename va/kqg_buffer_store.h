// The reference-counted storage behind a VA buffer, shared by the buffer and the context
// that holds it for the current picture: a CPU buffer or a chip-device resource.
#pragma once

#include <cstdint>

class kqg_driver_data;

struct buffer_store {
    void *buffer;               // CPU buffer, or null
    void *pResource;            // resource, or null; exactly one of the two is set
    uint32_t subResourceIndex;
    kqg_driver_data *pDriverData;  // set with a resource, which it destroys
    int32_t ref_count;
    uint32_t num_elements;
    uint32_t element_size;
};

// The empty slot takes a reference to the store (none for null).
void kqg_reference_buffer_store(buffer_store **slot, buffer_store *store);
// Drops the slot's reference, releasing the store with the last one; the slot becomes
// null. A null slot does nothing.
void kqg_release_buffer_store(buffer_store **slot);
