// One owned CoreFoundation reference, released when its holder goes: the
// RAII holder for CF objects in the base classes, the host and the tests.
// Move-only, with std::unique_ptr's words (get, release, reset), but
// CFRelease instead of delete.
#ifndef TARNBY_PLATFORM_CFHOLDER_H
#define TARNBY_PLATFORM_CFHOLDER_H

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>

template <class T = CFTypeRef>
class CFHolder {
public:
    CFHolder() = default;
    // Takes over a reference the caller owns: the result of a Create or Copy call.
    explicit CFHolder(T ref) noexcept : mRef(ref) {}
    CFHolder(const CFHolder&) = delete;
    CFHolder& operator=(const CFHolder&) = delete;
    CFHolder(CFHolder&& other) noexcept : mRef(other.release()) {}
    CFHolder& operator=(CFHolder&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~CFHolder() { reset(); }

    T get() const noexcept { return mRef; }
    explicit operator bool() const noexcept { return mRef != nullptr; }
    // Hands the reference over to the caller, who releases it from now on.
    T release() noexcept
    {
        T ref = mRef;
        mRef = nullptr;
        return ref;
    }
    // Releases what it held (if anything) and takes over ref.
    void reset(T ref = nullptr) noexcept
    {
        T old = mRef;
        mRef = ref;
        if (old != nullptr) CFRelease(old);
    }

    friend bool operator==(const CFHolder& h, std::nullptr_t) noexcept { return h.mRef == nullptr; }
    friend bool operator!=(const CFHolder& h, std::nullptr_t) noexcept { return h.mRef != nullptr; }

private:
    T mRef = nullptr;
};

#endif
