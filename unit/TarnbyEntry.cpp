// The component's only exported function: every host call on every instance
// comes through here.
#include "Tarnby.h"

extern "C" __attribute__((visibility("default"))) OSStatus TarnbyEntry(ComponentParameters* params, void* obj)
{
    // Nothing may leave the entry point as an exception.
    return ComponentBase::CatchAll(
        [&]() -> OSStatus { return ComponentEntryPoint<Tarnby>::Dispatch(params, static_cast<Tarnby*>(obj)); });
}
