// What the listener tests' unit offers; shared by the unit and the tests.
#ifndef TARNBY_TESTS_AUDIOTOOLBOX_LISTENERTESTUNIT_H
#define TARNBY_TESTS_AUDIOTOOLBOX_LISTENERTESTUNIT_H

enum {
    // Parameters 0 .. kTestParameterCount - 1 in the global scope, element 0.
    kTestParameterCount = 4,
    // One float each, global scope, any element; a successful set calls the
    // property listeners for that ID with the caller's scope and element.
    kTestProperty_First = 1000,
    kTestProperty_Last = 1003,
    // Read-only, global scope: a UInt32, the number of property listeners
    // installed for the property ID given as the element.
    kTestProperty_ListenerCount = 2000,
    // A property ID for which the unit refuses listeners.
    kTestProperty_NoListeners = 2001
};

#endif
