// Byte stores for the frames the parsers cut: a picture's bytes are copied once, straight from
// the samples into a store, and the store travels with the picture until its block is written.
// Stores come from a process-wide pool and go back to it when the last reference is dropped, so
// a running conversion allocates none per frame: a store keeps the capacity it grew to. The
// count is atomic and the pool locked, since a frame may be released on another thread than the
// one that filled it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Plaitor {

class FrameStore {
public:
    // An empty store from the pool (a new one when the pool has none), with one reference; null
    // only when memory runs out.
    static FrameStore* Acquire();
    // Stores the pool keeps at most; others are freed on release. More pictures than 64 are in
    // flight in a conversion (a cluster's worth queued, more in the file's write buffers), so a
    // smaller pool freed and regrew stores all the time.
    static constexpr std::size_t kPoolLimit = 256;
    // A store that grew beyond this is freed rather than pooled.
    static constexpr std::size_t kPoolMaxCapacity = 4u << 20;

    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    uint8_t* Data() { return m_data; }
    const uint8_t* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }
    // Appends n bytes, growing the store; false (nothing appended) when memory runs out.
    bool Append(const uint8_t* p, std::size_t n);
    // Drops bytes from the end.
    void Truncate(std::size_t size)
    {
        if (size < m_size)
            m_size = size;
    }

private:
    friend struct FrameStorePool;
    FrameStore() = default;
    ~FrameStore();
    bool Grow(std::size_t need);

    std::atomic<std::uint32_t> m_refs{1};
    uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// A counted reference to a store, or to none.
class FrameStoreRef {
public:
    FrameStoreRef() = default;
    // Takes over a reference the caller holds.
    explicit FrameStoreRef(FrameStore* p) : m_p(p) {}
    FrameStoreRef(const FrameStoreRef& o) : m_p(o.m_p)
    {
        if (m_p)
            m_p->AddRef();
    }
    FrameStoreRef(FrameStoreRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    FrameStoreRef& operator=(FrameStoreRef o) noexcept
    {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~FrameStoreRef()
    {
        if (m_p)
            m_p->Release();
    }
    FrameStore* get() const { return m_p; }
    FrameStore* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    void reset() { FrameStoreRef().swap(*this); }
    void swap(FrameStoreRef& o) noexcept { std::swap(m_p, o.m_p); }

private:
    FrameStore* m_p = nullptr;
};

// A stretch of bytes inside a store: the bytes of a picture, or of a header cut beside it.
class FrameBytes {
public:
    FrameBytes() = default;
    FrameBytes(FrameStoreRef store, std::size_t offset) : m_store(std::move(store)), m_offset(offset) {}
    const uint8_t* get() const { return m_store ? m_store->Data() + m_offset : nullptr; }
    uint8_t operator[](std::size_t i) const { return get()[i]; }
    explicit operator bool() const { return static_cast<bool>(m_store); }
    const FrameStoreRef& store() const { return m_store; }
    std::size_t offset() const { return m_offset; }

private:
    FrameStoreRef m_store;
    std::size_t m_offset = 0;
};

} // namespace Plaitor
