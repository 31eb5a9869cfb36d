/*
 * Translates extensions to libsndfile's container codes and lists those on offer, from the
 * library's own table plus fixed aliases. eachMajorFormat walks that table for both: majorForName
 * stops at the first match, while knownContainerList visits all and leaves out what notOffered
 * rejects.
 */
#include "Containers.h"

#include <sndfile.h>

#include <cctype>
#include <cstdio>
#include <set>

namespace host {

std::string formatName(int format) {
    SF_FORMAT_INFO info{};
    info.format = format;
    // A format the library cannot name is shown as its number in hexadecimal instead.
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) return info.name;
    return "format 0x" + [&] {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", format);
        return std::string(hex);
    }();
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Each container libsndfile knows that has an extension, to fn, until fn
// answers true.
template <class Fn>
void eachMajorFormat(Fn&& fn) {
    // Stays 0 if the command fails, and then no container is visited.
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        // The index goes in through format, and the library overwrites it with the container's
        // code.
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension && fn(info)) return;
    }
}

// The container libsndfile associates with the extension (or --type name), or 0.
int majorForName(const std::string& name, bool& preferOpus) {
    preferOpus = false;
    std::string ext = lower(name);
    if (ext.empty()) return 0;
    if (ext == "aif" || ext == "aifc") return SF_FORMAT_AIFF;
    if (ext == "wave") return SF_FORMAT_WAV;
    if (ext == "ogg" || ext == "oga") return SF_FORMAT_OGG;
    // Shares its code with .ogg, so only preferOpus tells the two apart.
    if (ext == "opus") {
        preferOpus = true;
        return SF_FORMAT_OGG;
    }
    if (ext == "mp3") return SF_FORMAT_MPEG;
    int found = 0;
    eachMajorFormat([&](const SF_FORMAT_INFO& info) {
        if (lower(info.extension) == ext) found = info.format & SF_FORMAT_TYPEMASK;
        return found != 0;
    });
    return found;
}

// Containers libsndfile writes that are no use here: what they take, or why
// what they hold cannot be read back. nullptr for the others.
const char* notOffered(int major) {
    switch (major) {
    case SF_FORMAT_SD2: return "keeps its format in a resource fork, which files here lose: it cannot be read back";
    case SF_FORMAT_HTK:
    case SF_FORMAT_SVX:
    case SF_FORMAT_SDS:
    case SF_FORMAT_WVE:
    case SF_FORMAT_XI: return "holds one channel only, and the output is stereo";
    default: return nullptr;
    }
}

std::vector<std::string> knownContainerList() {
    // The set sorts the names and merges an alias with the same extension from the table.
    std::set<std::string> names = {"aif", "aifc", "wave", "ogg", "oga", "opus", "mp3"};
    eachMajorFormat([&](const SF_FORMAT_INFO& info) {
        if (!notOffered(info.format & SF_FORMAT_TYPEMASK)) names.insert(lower(info.extension));
        // False keeps the walk going to the last container.
        return false;
    });
    return std::vector<std::string>(names.begin(), names.end());
}

std::string knownContainers() {
    std::string list;
    for (const std::string& n : knownContainerList()) list += (list.empty() ? "" : ", ") + n;
    return list;
}

} // namespace host
