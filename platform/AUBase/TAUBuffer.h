// The base classes' owning array type, used for render-time buffers that are
// sized once, outside the render path.
#ifndef TARNBY_AUBASE_TAUBUFFER_H
#define TARNBY_AUBASE_TAUBUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

template <class T>
class TAUBuffer {
public:
    TAUBuffer() = default;
    ~TAUBuffer() { Deallocate(); }
    TAUBuffer(const TAUBuffer&) = delete;
    TAUBuffer& operator=(const TAUBuffer&) = delete;

    // Allocates n zero-filled elements, replacing any earlier allocation.
    // Throws std::bad_alloc when memory runs out (or n*sizeof(T) overflows).
    void AllocateClear(std::size_t n)
    {
        Deallocate();
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = std::calloc(n == 0 ? 1 : n, sizeof(T));
        if (!p) throw std::bad_alloc();
        mMemory = static_cast<T*>(p);
        mCount = n;
    }
    void Deallocate()
    {
        std::free(mMemory);
        mMemory = nullptr;
        mCount = 0;
    }
    void Clear()
    {
        if (mMemory) std::memset(static_cast<void*>(mMemory), 0, mCount * sizeof(T));
    }

    std::size_t GetLength() const { return mCount; }
    T* Get() const { return mMemory; }
    operator T*() const { return mMemory; }
    T& operator[](std::size_t i) const { return mMemory[i]; }

private:
    T* mMemory = nullptr;
    std::size_t mCount = 0;
};

#endif
