/*
 * Shares the identity codes that the fuzzers write into their states and the stub registry reports
 * back, with the one instance handle that registry recognizes.
 */
#ifndef TARNBY_FUZZ_FUZZPLATFORM_H
#define TARNBY_FUZZ_FUZZPLATFORM_H

#include <AudioUnit/AudioUnit.h>

#include "TarnbyIdentity.h"

// The component's registration, Tarnby's codes.
constexpr OSType kFuzzType = TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_TYPE);
constexpr OSType kFuzzSubType = TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_SUBTYPE);
constexpr OSType kFuzzManufacturer = TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_MANUFACTURER);

AudioComponentInstance FuzzInstance();

#endif
