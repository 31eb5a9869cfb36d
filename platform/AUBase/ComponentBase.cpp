// The component layer: the instance handle and the process-wide open lock.
#include "ComponentBase.h"

#include <cstring>

// Answers questions about a unit's component from the stored instance handle, nothing cached:
// GetComponentDescription goes through GetComponent, so a null handle ends as false. The mutex is
// initialized statically, so it needs no setup call before the first lock.
pthread_mutex_t ComponentInitLocker::sComponentOpenMutex = PTHREAD_MUTEX_INITIALIZER;

ComponentBase::ComponentBase(AudioComponentInstance inInstance) : mComponentInstance(inInstance) {}

ComponentBase::~ComponentBase() = default;

void ComponentBase::PostConstructor() {}

void ComponentBase::PreDestructor() {}

OSStatus ComponentBase::Version() { return 0; }

AudioComponent ComponentBase::GetComponent() const
{
    if (mComponentInstance == nullptr) return nullptr;
    return AudioComponentInstanceGetComponent(mComponentInstance);
}

bool ComponentBase::GetComponentDescription(AudioComponentDescription& outDesc) const
{
    // Cleared before the lookup so that the early return below also leaves zeros.
    std::memset(&outDesc, 0, sizeof(outDesc));
    AudioComponent component = GetComponent();
    if (component == nullptr) return false;
    if (AudioComponentGetDescription(component, &outDesc) != noErr) {
        // Cleared again because the failed call may have filled part of the struct.
        std::memset(&outDesc, 0, sizeof(outDesc));
        return false;
    }
    return true;
}
