/* What the test component remembers of the calls it receives; the tests reach
 * these functions through the component's bundle, so that they see the copy
 * of the component the registry loaded. */
#ifndef TARNBY_TESTS_AUDIOUNIT_TESTCOMPONENT_H
#define TARNBY_TESTS_AUDIOUNIT_TESTCOMPONENT_H

#include <AudioUnit/AudioUnit.h>

#define TEST_COMPONENT_MAX_WORDS 8

typedef struct TestComponentCall {
    long count; /* calls received so far, by both entry points */
    int flags;
    int paramSize;
    int what;
    unsigned padding;
    long params[TEST_COMPONENT_MAX_WORDS];
    void* storage; /* the entry's second argument */
} TestComponentCall;

typedef void (*TestComponentLastCallProc)(TestComponentCall* out);
typedef long (*TestComponentLiveInstancesProc)(void);
typedef void (*TestComponentSetReplyProc)(OSStatus reply);

/* The version the recording entry answers. */
#define TEST_COMPONENT_VERSION 0x00020304

#endif
