// Command-line walking shared by the commands: "--name VALUE" and
// "--name=VALUE", flags, positionals, and "--" to end the options. Given the
// command's key, the walker holds the parser to the option table: looking for
// an option the table does not give that command (or as a flag when it takes
// a value, or the other way round) is a fault of the program, said at once.
#ifndef TARNBY_HOST_OPTIONS_H
#define TARNBY_HOST_OPTIONS_H

#include "Host.h"
#include "OptionTable.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace host {

class OptionWalker {
public:
    explicit OptionWalker(const std::vector<std::string>& args, const char* command = nullptr)
        : mArgs(args), mCommand(command) {}

    bool next() {
        if (mIndex + 1 >= static_cast<long>(mArgs.size())) return false;
        ++mIndex;
        const std::string& a = mArgs[static_cast<size_t>(mIndex)];
        if (!mOptionsDone && a == "--") {
            mOptionsDone = true;
            return next();
        }
        mCurrent = a;
        mStart = mIndex;
        mPositional = mOptionsDone || a.size() < 2 || a[0] != '-';
        return true;
    }
    // The words of the current option as given, its value too: to hand on.
    std::vector<std::string> taken() const {
        return std::vector<std::string>(mArgs.begin() + mStart, mArgs.begin() + mIndex + 1);
    }
    bool isPositional() const { return mPositional; }
    const std::string& positional() const { return mCurrent; }

    // An option that takes a value.
    bool is(const char* name) {
        mSpec = inTable(name, true);
        std::string n = name;
        if (mCurrent == n) {
            mInline = false;
            mName = n;
            return true;
        }
        if (mCurrent.compare(0, n.size() + 1, n + "=") == 0) {
            mInline = true;
            mName = n;
            return true;
        }
        return false;
    }
    // Never empty: an empty file, name or number is a slip, not a wish.
    std::string value() {
        std::string v;
        if (mInline)
            v = mCurrent.substr(mName.size() + 1);
        else if (mIndex + 1 >= static_cast<long>(mArgs.size()))
            throw UsageError(mName + " needs a value");
        else
            v = mArgs[static_cast<size_t>(++mIndex)];
        if (v.empty() && !(mSpec && mSpec->emptyAllowed)) throw UsageError(mName + " needs a value, not an empty one");
        return v;
    }
    bool flag(const char* name) const {
        inTable(name, false);
        return mCurrent == name;
    }
    [[noreturn]] void unknown() const { throw UsageError("unknown option " + mCurrent); }

private:
    const OptionEntry* inTable(const char* name, bool takesValue) const {
        if (!mCommand) return nullptr;
        const OptionEntry* entry = findOption(mCommand, name);
        if (!entry || (entry->argument != nullptr) != takesValue)
            throw std::logic_error(std::string("internal: the ") + mCommand + " parser looks for " + name +
                                   (takesValue ? " with a value" : " as a flag") + ", which the option table " +
                                   (entry ? "has otherwise" : "does not give it"));
        return entry;
    }

    const std::vector<std::string>& mArgs;
    const char* mCommand;
    const OptionEntry* mSpec = nullptr;
    long mIndex = -1, mStart = 0;
    std::string mCurrent, mName;
    bool mInline = false, mPositional = false, mOptionsDone = false;
};

// A whole decimal number; throws UsageError naming the option.
inline unsigned long parseCount(const std::string& option, const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(option + ": '" + text + "' is not a whole number of at most 9 digits");
    return std::stoul(text);
}

} // namespace host

#endif
