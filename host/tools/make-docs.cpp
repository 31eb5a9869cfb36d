// Writes the manual page and the bash completion from their templates, with
// the parts that list commands and options made from the option table, so
// that neither can say other than the parser does. Run at build time:
//   tarnby-make-docs man TEMPLATE OUT VERSION
//   tarnby-make-docs completion TEMPLATE OUT
#include "Containers.h"
#include "OptionTable.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace {

using host::Completion;

// Text for a roff line: hyphens as minus signs, backslashes escaped, and no
// line that a leading dot or quote would turn into a request.
std::string roff(const std::string& text) {
    // Works character by character, so "--set" becomes "\-\-set".
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // \& prints nothing, but the dot or quote is then no longer the first character of the line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// Both helpers escape their text themselves, so callers pass it raw; escaping it beforehand would
// print the escapes. Both end in \fR, the roman font, so one cannot be nested inside the other.
std::string bold(const std::string& text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(const std::string& text) { return "\\fI" + roff(text) + "\\fR"; }

std::string operands(const std::string& text) {
    // "[BUNDLE]" reads as brackets around an italic operand.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        return "[" + italic(text.substr(1, text.size() - 2)) + "]";
    return italic(text);
}

// The commands that take this option, in table order and set in bold, with a comma before each but
// the first.
std::string commandList(const host::OptionEntry& option) {
    std::string out;
    for (const host::CommandSpec& c : host::commandTable()) {
        if (!host::takesOption(option, c.key)) continue;
        out += (out.empty() ? "" : ", ") + bold(c.words);
    }
    return out;
}

std::string sentence(const char* text) {
    std::string s = text;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s + ".";
}

// One hanging paragraph (.HP) for each form of each command. Justification is switched off in
// front (.ad l), so that the lines are not stretched with spaces, and back on at the end (.ad b).
std::string manSynopsis() {
    std::string out = ".ad l\n";
    for (const host::CommandSpec& c : host::commandTable()) {
        std::string line = bold(std::string("tarnby ") + c.words);
        if (*c.operands) line += " " + operands(c.operands);
        for (const host::OptionEntry* o : host::optionsOf(c.key)) {
            // Left out of each synopsis only; manOptions() still describes it. The std::string
            // makes this a comparison of text, not of pointers.
            if (std::string(o->name) == "--help") continue;
            // An option and its argument are not broken apart, nor an
            // option's name hyphenated (\% before the word).
            line += " \\%[" + bold(o->name);
            if (o->argument) line += "\\ " + italic(o->argument);
            line += "]";
            // The dots stand outside the bracket, as the whole group may be repeated.
            if (o->repeatable) line += "...";
        }
        out += ".HP 7\n" + line + "\n";
        if (c.alsoAs) {
            // A second form of the command, split into an option, its argument and the remaining
            // operands: "--use NAME FILE" gives a bold "--use", then "NAME" and "FILE" in italics.
            // The text needs all three parts, because the splitting relies on finding both spaces.
            std::string form = c.alsoAs;
            size_t space = form.find(' ');
            std::string option = form.substr(0, space), rest = form.substr(space + 1);
            size_t operand = rest.find(' ');
            out += ".HP 7\n" + bold(std::string("tarnby ") + c.words) + " " + bold(option) + "\\ " +
                   italic(rest.substr(0, operand)) + " " + italic(rest.substr(operand + 1)) + " [" + italic("options") +
                   "]\n";
        }
    }
    out += ".HP 7\n" + bold("tarnby help") + " " + italic("COMMAND") + "\n";
    out += ".HP 7\n" + bold("tarnby --version") + "\n.ad b\n";
    return out;
}

std::string manOptions() {
    std::string out;
    for (const host::OptionEntry& o : host::optionTable()) {
        // .TP takes the next line as the tag and what follows as the indented body, so the newline
        // after the names matters.
        out += ".TP\n\\%" + bold(o.name);
        if (o.argument) out += " " + italic(o.argument);
        if (o.shortName) out += ", " + bold(o.shortName);
        // The help text is made into a sentence here; the optional longer text is added as it
        // stands, so it has to be written in full sentences.
        out += "\n(" + commandList(o) + ") " + roff(sentence(o.help));
        if (o.more) out += " " + roff(o.more);
        out += "\n";
    }
    return out;
}

const char* completionKind(Completion c) {
    switch (c) {
    case Completion::None: return "none";
    case Completion::File: return "file";
    // Audio files are completed like any other file.
    case Completion::AudioFile: return "file";
    case Completion::Directory: return "directory";
    case Completion::Preset: return "preset";
    case Completion::PresetFile: return "preset-file";
    case Completion::Png: return "png";
    case Completion::Parameter: return "parameter";
    case Completion::Band: return "band";
    case Completion::Container: return "container";
    case Completion::Checks: return "checks";
    }
    return "none";
}

std::string words(const std::set<std::string>& set) {
    std::string out;
    // The set has already sorted the words and dropped duplicates, so the output does not depend
    // on the table's order.
    for (const std::string& w : set) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Every piece the completion's template leaves to the table.
std::string completionPart(const std::string& name) {
    // An unknown name falls through to the empty string at the end, which fill() turns into an
    // error.
    std::string out;
    if (name == "COMMANDS") {
        std::set<std::string> first;
        for (const host::CommandSpec& c : host::commandTable()) {
            std::string w = c.words;
            // Only the first word counts, and the set merges commands that share it. Without a
            // space, find gives npos and substr takes the whole text.
            first.insert(w.substr(0, w.find(' ')));
        }
        return words(first);
    }
    if (name == "OPTIONS") {
        for (const host::CommandSpec& c : host::commandTable()) {
            std::set<std::string> names;
            for (const host::OptionEntry* o : host::optionsOf(c.key)) {
                names.insert(o->name);
                if (o->shortName) names.insert(o->shortName);
            }
            // One branch of a bash case statement. The names stand between single quotes, so none
            // of them may contain one.
            out += std::string("        ") + c.key + ") echo '" + words(names) + "' ;;\n";
        }
        return out;
    }
    // The key and the option are joined by a space, so the pattern is quoted, as in 'KEY --set')
    // echo text ;;. An option whose argument has no completion says "text" here, while an option
    // without an argument gets no branch at all.
    if (name == "ARGUMENTS") {
        for (const host::CommandSpec& c : host::commandTable())
            for (const host::OptionEntry* o : host::optionsOf(c.key))
                if (o->argument)
                    out += std::string("        '") + c.key + " " + o->name + "') echo " +
                           (o->completion == Completion::None ? "text" : completionKind(o->completion)) + " ;;\n";
        return out;
    }
    if (name == "OPERANDS") {
        for (const host::CommandSpec& c : host::commandTable())
            out += std::string("        ") + c.key + ") echo " + completionKind(c.operands_completion) + " ;;\n";
        return out;
    }
    if (name == "PARAMETERS") {
        // One name to a line, each with its "=" attached, so a completed word is ready for the
        // value.
        for (const char* p : host::parameterNames()) out += std::string(out.empty() ? "" : "\n") + p + "=";
        return out;
    }
    if (name == "CONTAINERS") {
        for (const std::string& c : host::knownContainerList()) out += (out.empty() ? "" : " ") + c;
        return out;
    }
    return {};
}

std::string readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces each @NAME@ by part(NAME); an unknown one is an error, so that a
// typo in a template cannot ship.
template <typename Part>
std::string fill(const std::string& text, Part part) {
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t open = text.find('@', at);
        if (open == std::string::npos) break;
        size_t close = text.find('@', open + 1);
        // Without a second @ there can be no placeholder left; the rest is copied as it is after
        // the loop.
        if (close == std::string::npos) break;
        std::string name = text.substr(open + 1, close - open - 1);
        bool placeholder = !name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
        if (!placeholder) {
            // Copies up to and including the first @ only, so that the second may still open a
            // placeholder: in "a@b @NAME@" the text "b " is rejected, then NAME is found.
            out += text.substr(at, open + 1 - at);
            at = open + 1;
            continue;
        }
        std::string value = part(name);
        // A known part that comes out empty is refused as well, such as an empty version.
        if (value.empty()) throw std::runtime_error("no part @" + name + "@");
        out += text.substr(at, open - at) + value;
        // Goes on behind the placeholder in the template, so an @ inside the inserted value is
        // never looked at.
        at = close + 1;
    }
    return out + text.substr(at);
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::string what = argc > 1 ? argv[1] : "";
        if (!((what == "man" && argc == 5) || (what == "completion" && argc == 4))) {
            std::fprintf(stderr, "usage: %s man TEMPLATE OUT VERSION | completion TEMPLATE OUT\n", argv[0]);
            return 2;
        }
        const std::string text = readAll(argv[2]);
        std::string made;
        if (what == "man") {
            const std::string version = argv[4];
            made = fill(text, [&](const std::string& name) -> std::string {
                if (name == "PROJECT_VERSION") return version;
                if (name == "SYNOPSIS") return manSynopsis();
                if (name == "OPTIONS") return manOptions();
                // completionPart() gives plain text, so it is escaped here; the synopsis and the
                // options already come as roff.
                if (name == "CONTAINERS") return roff(completionPart("CONTAINERS"));
                return {};
            });
        } else {
            made = fill(text, completionPart);
        }
        // Opened only once the text is complete: a missing template or an unknown part leaves an
        // existing file untouched.
        std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
        out << made;
        // Closing writes out what is still buffered, so the test after it catches a late write
        // error as well as a failed open.
        out.close();
        if (!out) throw std::runtime_error(std::string("cannot write ") + argv[3]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
