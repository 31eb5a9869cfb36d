/* A test component with two entry points: TestRecordingEntry opens and closes
 * instances like a unit and answers every other call with a reply the test
 * chooses; TestRefusingEntry refuses to open. Both remember the last call. */
#include "TestComponent.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

enum {
    kStorageMagic = 0x54657374
};
/* One per open instance, allocated on open and freed on close. magic and self let close check that
   it was handed the storage open made for that very instance. */
typedef struct Storage {
    unsigned magic;
    ComponentInstance self;
} Storage;

/* Guards gLast, gLive and gReply, since calls can arrive on several threads at once, as in the
   probe's --threads mode. */
static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static TestComponentCall gLast;
static long gLive;
static OSStatus gReply;

static void Remember(const ComponentParameters* p, void* storage)
{
    pthread_mutex_lock(&gLock);
    long count = gLast.count + 1;
    /* Wipe everything but the count, so that a call with fewer words shows zeros and not the words
       of the call before it. */
    memset(&gLast, 0, sizeof gLast);
    gLast.count = count;
    gLast.flags = p->flags;
    gLast.paramSize = p->paramSize;
    gLast.what = p->what;
    gLast.padding = p->padding;
    /* paramSize is in bytes: with 8-byte longs, 24 gives three words. Words beyond the array are
       dropped, while gLast.paramSize keeps the full size. */
    int words = p->paramSize / (int)sizeof(long);
    for (int i = 0; i < words && i < TEST_COMPONENT_MAX_WORDS; ++i) gLast.params[i] = p->params[i];
    gLast.storage = storage;
    pthread_mutex_unlock(&gLock);
}

static void AddLive(long delta)
{
    pthread_mutex_lock(&gLock);
    gLive += delta;
    pthread_mutex_unlock(&gLock);
}

ComponentResult TestRecordingEntry(ComponentParameters* p, void* storage)
{
    Remember(p, storage);
    switch (p->what) {
    case kComponentOpenSelect: {
        Storage* s = (Storage*)malloc(sizeof *s);
        if (s == NULL) return memFullErr;
        s->magic = kStorageMagic;
        s->self = (ComponentInstance)p->params[0];
        SetComponentInstanceStorage(s->self, (Handle)s);
        AddLive(1);
        return noErr;
    }
    case kComponentCloseSelect: {
        Storage* s = (Storage*)storage;
        if (s == NULL || s->magic != kStorageMagic || s->self != (ComponentInstance)p->params[0]) return paramErr;
        s->magic = 0;
        free(s);
        AddLive(-1);
        return noErr;
    }
    case kComponentCanDoSelect: {
        long selector = p->params[0];
        /* The standard selectors are negative, from version (-4) up to open (-1), so this range
           covers the four handled here. */
        return (selector >= kComponentVersionSelect && selector <= kComponentOpenSelect) ||
               selector == kAudioUnitInitializeSelect || selector == kAudioUnitRenderSelect;
    }
    case kComponentVersionSelect: return TEST_COMPONENT_VERSION;
    default:
        /* A call that comes without storage from a successful open gets paramErr. Otherwise the
           reply is zero, noErr, until TestComponentSetReply changes it. */
        if (storage == NULL) return paramErr;
        pthread_mutex_lock(&gLock);
        OSStatus reply = gReply;
        pthread_mutex_unlock(&gLock);
        return reply;
    }
}

ComponentResult TestRefusingEntry(ComponentParameters* p, void* storage)
{
    Remember(p, storage);
    /* Failing the open allocates nothing and leaves gLive alone, so there is no close to balance. */
    return p->what == kComponentOpenSelect ? kAudioUnitErr_FailedInitialization : paramErr;
}

void TestComponentLastCall(TestComponentCall* out)
{
    pthread_mutex_lock(&gLock);
    *out = gLast;
    pthread_mutex_unlock(&gLock);
}

long TestComponentLiveInstances(void)
{
    pthread_mutex_lock(&gLock);
    long live = gLive;
    pthread_mutex_unlock(&gLock);
    return live;
}

void TestComponentSetReply(OSStatus reply)
{
    pthread_mutex_lock(&gLock);
    gReply = reply;
    pthread_mutex_unlock(&gLock);
}
