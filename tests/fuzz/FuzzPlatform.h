#ifndef TARNBY_FUZZ_FUZZPLATFORM_H
#define TARNBY_FUZZ_FUZZPLATFORM_H

#include <AudioUnit/AudioUnit.h>

// The component's registration: 'aufx', 'TbEc', 'Trnb'.
constexpr OSType kFuzzType = 0x61756678;
constexpr OSType kFuzzSubType = 0x54624563;
constexpr OSType kFuzzManufacturer = 0x54726E62;

AudioComponentInstance FuzzInstance();

#endif
