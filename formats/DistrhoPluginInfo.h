// What DPF needs to know about the plug-in at compile time. The parameters
// themselves come from the Tarnby component when an instance is made.
#ifndef TARNBY_FORMATS_DISTRHO_PLUGIN_INFO_H
#define TARNBY_FORMATS_DISTRHO_PLUGIN_INFO_H

#define DISTRHO_PLUGIN_BRAND "Tarnby"
#define DISTRHO_PLUGIN_NAME "Tarnby"
#define DISTRHO_PLUGIN_URI "urn:tarnby:Tarnby"
#define DISTRHO_PLUGIN_CLAP_ID "org.tarnby.Tarnby"

// The GUI is Tarnby's own editor in a process of its own (TarnbyUI.cpp), put
// into the host's window; a fixed size, so hosts need no throw-away UI to
// learn it. The GUI never reaches into the plug-in instance, but the VST3
// module says it may: otherwise DPF makes the VST3 edit controller a
// component of its own, which the VST3 side does not handle.
#define DISTRHO_PLUGIN_HAS_UI 1
#ifdef TARNBY_FORMAT_UI_DIRECT_ACCESS
#define DISTRHO_PLUGIN_WANT_DIRECT_ACCESS 1
#endif
#define DISTRHO_PLUGIN_HAS_EXTERNAL_UI 1
#define DISTRHO_PLUGIN_HAS_EMBED_UI 1
#define DISTRHO_UI_DEFAULT_WIDTH 760
#define DISTRHO_UI_DEFAULT_HEIGHT 440
#define DISTRHO_UI_USER_RESIZABLE 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 0
#define DISTRHO_PLUGIN_NUM_INPUTS 2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_WANT_LATENCY 0
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 0
#define DISTRHO_PLUGIN_WANT_PROGRAMS 1
#define DISTRHO_PLUGIN_WANT_STATE 1
#define DISTRHO_PLUGIN_WANT_FULL_STATE 1
#define DISTRHO_PLUGIN_WANT_PARAMETER_VALUE_CHANGE_REQUEST 1
#define DISTRHO_PLUGIN_WANT_TIMEPOS 0

#define DISTRHO_PLUGIN_LV2_CATEGORY "lv2:DelayPlugin"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Delay|Stereo"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "delay", "stereo"

#endif
