/* A plug-in that does in run() what no plug-in may: it allocates and it
 * makes a system call. lv2lint must fail it; if it does not, its checks of
 * run() are not working here, and their passes on Tarnby would mean
 * nothing. */
#include <lv2/core/lv2.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct {
    const float* in;
    float* out;
} Canary;

/* Keeps the compiler from dropping the allocation as unused. */
static void* volatile gLast;

static LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                              const LV2_Feature* const* features) {
    (void)descriptor;
    (void)rate;
    (void)bundle;
    (void)features;
    return calloc(1, sizeof(Canary));
}

static void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    Canary* c = (Canary*)handle;
    if (port == 0) c->in = (const float*)data;
    if (port == 1) c->out = (float*)data;
}

static void run(LV2_Handle handle, uint32_t frames) {
    Canary* c = (Canary*)handle;
    float* scratch = (float*)malloc(frames * sizeof(float) + 1);
    gLast = scratch;
    if (scratch && c->in && c->out) {
        memcpy(scratch, c->in, frames * sizeof(float));
        memcpy(c->out, scratch, frames * sizeof(float));
    }
    free(scratch);
    usleep(1);
}

static void cleanup(LV2_Handle handle) { free(handle); }

static const LV2_Descriptor kDescriptor = {
    "urn:tarnby:test:lint-canary", instantiate, connectPort, NULL, run, NULL, cleanup, NULL};

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) { return index == 0 ? &kDescriptor : NULL; }
