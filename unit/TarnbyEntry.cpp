// The component's only exported function: every host call on every instance
// comes through here. The dispatcher turns every exception into a status, so
// nothing leaves as an exception.
#include "Tarnby.h"

extern "C" __attribute__((visibility("default"))) OSStatus TarnbyEntry(ComponentParameters* params, void* obj)
{
    return ComponentEntryPoint<Tarnby>::Dispatch(params, static_cast<Tarnby*>(obj));
}
