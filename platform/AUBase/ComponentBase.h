// The component layer under every Audio Unit: instance handle, open lock,
// the open path and the mapping of exceptions to status codes.
#ifndef TARNBY_AUBASE_COMPONENTBASE_H
#define TARNBY_AUBASE_COMPONENTBASE_H

#include <AudioUnit/AudioUnit.h>
#include <pthread.h>
#include <new>

// Serializes instance construction across the process; the only lock a unit takes.
class ComponentInitLocker {
public:
    ComponentInitLocker() { pthread_mutex_lock(&sComponentOpenMutex); }
    ~ComponentInitLocker() { pthread_mutex_unlock(&sComponentOpenMutex); }
    ComponentInitLocker(const ComponentInitLocker&) = delete;
    ComponentInitLocker& operator=(const ComponentInitLocker&) = delete;

    static pthread_mutex_t sComponentOpenMutex;
};

class ComponentBase {
public:
    explicit ComponentBase(AudioComponentInstance inInstance);
    virtual ~ComponentBase();

    // Runs after construction, before the instance is registered.
    virtual void PostConstructor();
    // Runs before the instance is deleted by the close selector.
    virtual void PreDestructor();
    virtual OSStatus Version();

    AudioComponentInstance GetComponentInstance() const { return mComponentInstance; }
    AudioComponent GetComponent() const;
    // False (and zeros in outDesc) when the platform cannot report it.
    bool GetComponentDescription(AudioComponentDescription& outDesc) const;

    // Runs f() and turns whatever it throws into a status: std::bad_alloc ->
    // memFullErr, a thrown OSStatus (SInt32) -> that value, a thrown OSErr
    // (SInt16) -> that value sign-extended, anything else -> -1.
    template <class F>
    static OSStatus CatchAll(F&& f) noexcept
    {
        try {
            return f();
        } catch (const std::bad_alloc&) {
            return memFullErr;
        } catch (OSStatus err) {
            return err;
        } catch (OSErr err) {
            return static_cast<OSStatus>(err);
        } catch (...) {
            return -1;
        }
    }

protected:
    AudioComponentInstance mComponentInstance;
};

// Throws a status from deep inside the base classes; the entry point turns it
// back into the call's result.
[[noreturn]] inline void ThrowStatus(OSStatus err) { throw err; }
inline void ThrowIfError(OSStatus err)
{
    if (err != noErr) throw err;
}

#endif
