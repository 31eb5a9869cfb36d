// The fixture as a component, so that the saved codes come from a registration.
#include "StateFixtureUnit.h"

extern "C" __attribute__((visibility("default"))) OSStatus StateFixtureEntry(ComponentParameters* params, void* obj)
{
    return ComponentBase::CatchAll([&]() -> OSStatus {
        return ComponentEntryPoint<StateFixtureUnit>::Dispatch(params, static_cast<StateFixtureUnit*>(obj));
    });
}
