// The containers libsndfile reads and writes, as extensions and --type names,
// and those of them the program offers (each written in stereo and read back).
// Plain libsndfile, nothing of the platform: the documentation is generated
// from it at build time too.
#ifndef TARNBY_HOST_CONTAINERS_H
#define TARNBY_HOST_CONTAINERS_H

#include <string>
#include <vector>

namespace host {

// libsndfile's name for a format word's container or encoding.
std::string formatName(int format);
std::string lower(std::string s);
// The container libsndfile associates with the extension (or --type name),
// or 0; preferOpus for .opus, which is Ogg holding Opus.
int majorForName(const std::string& name, bool& preferOpus);
// Why the program does not write a container libsndfile has (it reads back
// as nothing, or holds mono only), or nullptr.
const char* notOffered(int major);
// The extensions an OUT or --type may name, sorted.
std::vector<std::string> knownContainerList();
// The same for messages: "aif, aifc, aiff, ...".
std::string knownContainers();

} // namespace host

#endif
