/* A library named as the framework stand-in, as another plug-in or a port of
 * the real framework may have brought into a DAW's process before Tarnby:
 * functions of the same names that must never be reached from Tarnby, and
 * none of the data (kCFBundleExecutableKey and the rest) that ours has. */
#include <stdio.h>
#include <stdlib.h>

static void foreignCalled(const char* name) {
    fprintf(stderr, "the foreign %s was called\n", name);
    abort();
}

const void* CFRetain(const void* cf) {
    (void)cf;
    foreignCalled("CFRetain");
    return NULL;
}
void CFRelease(const void* cf) {
    (void)cf;
    foreignCalled("CFRelease");
}
const void* CFStringCreateWithCString(const void* allocator, const char* text, unsigned encoding) {
    (void)allocator;
    (void)text;
    (void)encoding;
    foreignCalled("CFStringCreateWithCString");
    return NULL;
}
const void* CFURLCreateFromFileSystemRepresentation(const void* allocator, const unsigned char* path, long length,
                                                    unsigned char isDirectory) {
    (void)allocator;
    (void)path;
    (void)length;
    (void)isDirectory;
    foreignCalled("CFURLCreateFromFileSystemRepresentation");
    return NULL;
}
int AudioComponentRegister(const void* description, const void* name, unsigned version, void* factory) {
    (void)description;
    (void)name;
    (void)version;
    (void)factory;
    foreignCalled("AudioComponentRegister");
    return -1;
}
