/*
 * Manages the life of reference-counted byte stores: Acquire reuses a pooled one or creates it,
 * Append fills it, and the last Release pools or deletes it. The mutex guards only the free list;
 * a store's bytes and size have no lock of their own.
 */
#include "mux/mpegparser/framestore.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace Plaitor {

struct FrameStorePool {
    std::mutex mutex;
    std::vector<FrameStore*> free;
    ~FrameStorePool()
    {
        for (FrameStore* s : free)
            delete s;
    }
};

namespace {

// A new store starts with room for a typical picture; it grows by doubling.
constexpr std::size_t kInitialCapacity = 64 * 1024;

FrameStorePool& ThePool()
{
    static FrameStorePool pool;
    return pool;
}

} // namespace

FrameStore* FrameStore::Acquire()
{
    FrameStorePool& pool = ThePool();
    {
        std::lock_guard lock(pool.mutex);
        if (!pool.free.empty()) {
            FrameStore* s = pool.free.back();
            pool.free.pop_back();
            s->m_size = 0;
            // A pooled store has no other holder, so a plain reset of the count suffices.
            s->m_refs.store(1, std::memory_order_relaxed);
            return s;
        }
    }
    return new (std::nothrow) FrameStore();
}

void FrameStore::Release()
{
    // Acquire-release ordering makes other holders' earlier writes visible before the store is
    // reused or deleted.
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (m_capacity <= kPoolMaxCapacity) {
        FrameStorePool& pool = ThePool();
        std::lock_guard lock(pool.mutex);
        if (pool.free.size() < kPoolLimit) {
            try {
                pool.free.push_back(this);
                // If push_back throws instead, control falls through to the delete.
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    delete this;
}

FrameStore::~FrameStore()
{
    std::free(m_data);
}

bool FrameStore::Grow(std::size_t need)
{
    std::size_t cap = m_capacity ? m_capacity : kInitialCapacity;
    // A need of 150000 bytes takes an empty store from 65536 through 131072 to 262144.
    while (cap < need)
        cap *= 2;
    auto* p = static_cast<uint8_t*>(std::realloc(m_data, cap));
    // A failed realloc leaves the old block valid, so the contents survive. A successful one may
    // move it, making earlier Data() pointers stale.
    if (!p)
        return false;
    m_data = p;
    m_capacity = cap;
    return true;
}

bool FrameStore::Append(const uint8_t* p, std::size_t n)
{
    if (n == 0)
        return true;
    if (m_size + n > m_capacity && !Grow(m_size + n))
        return false;
    std::memcpy(m_data + m_size, p, n);
    m_size += n;
    return true;
}

} // namespace Plaitor
