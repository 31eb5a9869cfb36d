/* The identity header is plain C for whoever includes it from C or
 * Objective-C: this file compiles only while it is. */
#include "TarnbyIdentity.h"

unsigned TarnbyParameterCountFromC(void) { return kNumberOfParameters; }

unsigned long TarnbySubtypeFromC(void) { return TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_SUBTYPE); }
