#include "va/kqg_buffer_store.h"

#include <pthread.h>

#include <cstdlib>

#include "va/kqg_driver_data.h"

namespace {

void releaseStorage(buffer_store *store)
{
    if (store->pResource) {
        kqg_driver_data *data = store->pDriverData;
        pthread_mutex_lock(&data->m_mutex);
        data->DestroyResource(store->pResource);
        pthread_mutex_unlock(&data->m_mutex);
    }
    std::free(store->buffer);
    std::free(store);
}

}  // namespace

void kqg_reference_buffer_store(buffer_store **slot, buffer_store *store)
{
    if (!store)
        return;
    ++store->ref_count;
    *slot = store;
}

void kqg_release_buffer_store(buffer_store **slot)
{
    buffer_store *store = *slot;
    if (!store)
        return;
    if (--store->ref_count == 0)
        releaseStorage(store);
    *slot = nullptr;
}
