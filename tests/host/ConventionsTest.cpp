// What people expect of a command-line tool: --version, help for each
// command, a manual page whose examples work, and completion for bash.
#include "HostTestSupport.h"
#include "OptionTable.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>

namespace hosttest {
namespace {

struct Shell {
    int status = -1;
    std::string out;
};

// Runs a shell line in dir; standard error goes with standard output.
Shell sh(const std::string& dir, const std::string& line) {
    std::string command = "cd '" + dir + "' && { " + line + " ; } 2>&1";
    Shell r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), p)) > 0) r.out.append(buffer.data(), n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string stageBin() {
    std::string exe = TARNBY_EXECUTABLE;
    return exe.substr(0, exe.rfind('/'));
}

// The manual page as a reader sees it, plain text.
std::string renderedManPage(const std::string& dir, std::string* warnings) {
    Shell warn = sh(dir, "groff -t -man -Tascii -ww -z '" TARNBY_MAN_PAGE "'");
    if (warnings) *warnings = warn.out;
    return sh(dir, "groff -t -man -Tascii -P-c -P-b -P-u '" TARNBY_MAN_PAGE "' 2>/dev/null").out;
}

std::vector<std::string> sectionLines(const std::string& page, const std::string& section) {
    std::vector<std::string> lines;
    std::istringstream in(page);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != ' ') {
            inside = line == section;
            continue;
        }
        if (inside) lines.push_back(line);
    }
    return lines;
}

const char* const kCommands[] = {"render", "info", "preset", "edit", "validate",
#ifdef TARNBY_TEST_HAVE_LIVE
                                 "live"
#endif
};

TEST_F(HostTest, VersionAndHelpForEachCommand) {
    for (const char* flag : {"--version", "-V"}) {
        Result r = tarnby({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "tarnby " TARNBY_VERSION_TEXT "\n");
    }
    Result overview = tarnby({"--help"});
    EXPECT_EQ(overview.status, 0);
    for (const char* command : kCommands) {
        SCOPED_TRACE(command);
        EXPECT_NE(overview.out.find(std::string("tarnby ") + command), std::string::npos) << overview.out;
        Result help = tarnby({"help", command});
        Result flag = tarnby({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(flag.status, 0);
        EXPECT_EQ(help.out, flag.out);
        EXPECT_EQ(help.out.rfind(std::string("usage: tarnby ") + command, 0), 0u) << help.out;
        EXPECT_NE(help.out.find("examples:\n  tarnby " + std::string(command)), std::string::npos) << help.out;
    }
    // The commands that set the unit say what the values mean.
    for (const char* command : {"render", "preset"}) {
        std::string help = tarnby({"help", command}).out;
        for (const char* fragment : {"FeedBack (echoFB, 4)", "-128..127", "0..15 whole steps of 16 ms", "0: 0 kHz",
                                     "1: 2 kHz", "2: 4 kHz", "3: 6-8 kHz", "4: 10-16 kHz", "--unclamped"})
            EXPECT_NE(help.find(fragment), std::string::npos) << command << ": " << fragment;
    }
    Result unknown = tarnby({"help", "frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no command frobnicate"), std::string::npos) << unknown.err;
    Result bad = tarnby({"render", "--frobnicate"});
    EXPECT_NE(bad.err.find("(tarnby help render lists the options)"), std::string::npos) << bad.err;
}

TEST_F(HostTest, ManPageFormatsCleanlyAndItsExamplesRun) {
    std::string warnings;
    std::string page = renderedManPage(mDir, &warnings);
    EXPECT_EQ(warnings, "");
    ASSERT_NE(page.find("NAME"), std::string::npos) << page;

    // Every option the help lists is in the manual.
    for (const char* command : kCommands) {
        std::string help = tarnby({"help", command}).out;
        std::regex option("--[a-z]+");
        for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it) {
            if (command == std::string("validate")) break; // its own page is its help
            EXPECT_NE(page.find(it->str()), std::string::npos) << command << " " << it->str();
        }
    }

    // The examples, run as written, on a file of the name they use.
    noiseFile("in.wav", 4410, 44100);
    size_t ran = 0;
    for (std::string line : sectionLines(page, "EXAMPLES")) {
        line.erase(0, line.find_first_not_of(' '));
        if (line.rfind("tarnby ", 0) != 0) continue;
        if (line.rfind("tarnby edit", 0) == 0) continue; // needs a display: the editor tests run it
        if (line.rfind("tarnby live", 0) == 0) continue; // needs a JACK server: the live tests run it
        SCOPED_TRACE(line);
        Shell r = sh(mDir, "PATH='" + stageBin() + "':\"$PATH\" " + line);
        EXPECT_EQ(r.status, 0) << r.out;
        ++ran;
    }
    EXPECT_GE(ran, 8u);
    EXPECT_TRUE(exists(path("slap.wav")));
    EXPECT_TRUE(exists(path("stream.au")));
}

TEST_F(HostTest, BashCompletionOffersCommandsOptionsAndNames) {
    writeText(path("my song.wav"), "");
    writeText(path("my slap.aupreset"), "");
    struct Case {
        std::string words; // the line so far; the last word is being completed
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {"tarnby re", {"render"}},
        {"tarnby render in.wav out.wav --ta", {"--tail"}},
        {"tarnby render in.wav out.wav --un", {"--unclamped"}},
        {"tarnby render in.wav out.wav --set Fe", {"FeedBack="}},
        // Quoted for the shell: a name with parentheses or a space is one word.
        {"tarnby render in.wav out.wav --set Dry", {"Dry\\(L\\)=", "Dry\\(R\\)="}},
        {"tarnby render in.wav out.wav --set Filter\\ a7", {"Filter\\ a7="}},
        {"tarnby render in.wav out.wav --band ", {"0=", "1=", "2=", "3=", "4="}},
        {"tarnby render in.wav out.wav --type fl", {"flac"}},
        {"tarnby render in.wav out.wav --type og", {"oga", "ogg"}},
        {"tarnby render in.wav out.wav --tail ", {}},
        // A file name with a space is one candidate.
        {"tarnby render my", {"my slap.aupreset", "my song.wav"}},
        {"tarnby render in.wav out.wav --preset dub", {"dub-loop"}},
        {"tarnby render in.wav out.wav --preset my", {"my slap.aupreset"}},
        {"tarnby preset s", {"save", "show"}},
        // Each command only its own options.
        {"tarnby preset show --", {"--component", "--help"}},
        {"tarnby preset show x.aupreset --set", {}},
        {"tarnby preset list --", {"--help", "--names"}},
        {"tarnby validate --only form", {"formats"}},
        {"tarnby validate --skip formats,sta", {"formats,state"}},
        {"tarnby edit --scr", {"--screenshot"}},
        {"tarnby live --no-e", {"--no-editor"}},
        {"tarnby help pr", {"preset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        std::string words = c.words + (c.words.back() == ' ' ? "''" : "");
        writeText(path("complete.sh"), "PATH='" + stageBin() +
                                           "':\"$PATH\"\nsource '" TARNBY_COMPLETION "'\nCOMP_WORDS=(" + words +
                                           ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_tarnby\n"
                                           "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
        Shell r = sh(mDir, "bash complete.sh");
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> got;
        std::istringstream in(r.out);
        for (std::string w; std::getline(in, w);)
            if (!w.empty()) got.push_back(w);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.offered) << r.out;
    }
}

// The help, the manual and the completion are made from the option table,
// and the parsers are held to it: each command takes every option the table
// gives it (here before an unknown one, which it must then refuse), looks for
// no other (the walker's check, met on the way to refusing the unknown one),
// and its help, the manual's synopsis and options, and the completion list
// exactly the table's options.
TEST_F(HostTest, HelpManualAndCompletionFollowTheParser) {
    const std::string page = renderedManPage(mDir, nullptr);
    const std::vector<std::string> synopsis = sectionLines(page, "SYNOPSIS");
    std::string synopsisText;
    for (const std::string& line : synopsis) synopsisText += line + "\n";
    std::string optionsText;
    for (const std::string& line : sectionLines(page, "OPTIONS")) optionsText += line + "\n";
    const std::regex optionName("(^|[\\s\\[])(--?[a-zA-Z][a-z-]*)");
    auto namesIn = [&](const std::string& text) {
        std::set<std::string> names;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), optionName); it != std::sregex_iterator(); ++it)
            names.insert((*it)[2].str());
        return names;
    };

    for (const host::CommandSpec& c : host::commandTable()) {
#ifndef TARNBY_TEST_HAVE_LIVE
        if (c.live) continue;
#endif
        SCOPED_TRACE(c.words);
        std::vector<std::string> command;
        std::istringstream split(c.words);
        for (std::string w; split >> w;) command.push_back(w);

        std::set<std::string> table;
        for (const host::OptionEntry* o : host::optionsOf(c.key)) {
            table.insert(o->name);
            if (o->shortName) table.insert(o->shortName);
            if (std::string(o->name) == "--help") continue; // answered before any parser
            for (const char* spelling : {o->name, o->shortName}) {
                if (!spelling) continue;
                SCOPED_TRACE(spelling);
                std::vector<std::string> args = command;
                args.push_back(spelling);
                if (o->argument) args.push_back(o->example);
                args.push_back("--zz-not-an-option");
                Result r = tarnby(args);
                EXPECT_EQ(r.status, 2) << r.err;
                EXPECT_NE(r.err.find("unknown option --zz-not-an-option"), std::string::npos) << r.err;
            }
        }
        std::vector<std::string> bare = command;
        bare.push_back("--zz-not-an-option");
        Result unknown = tarnby(bare);
        EXPECT_EQ(unknown.status, 2) << unknown.err;
        EXPECT_NE(unknown.err.find("unknown option --zz-not-an-option"), std::string::npos) << unknown.err;

        // The help's option lines for this command.
        std::string help = tarnby({"help", command[0]}).out;
        if (command.size() > 1) {
            size_t from = help.find("options of " + std::string(c.words) + ":\n");
            ASSERT_NE(from, std::string::npos) << help;
            help = help.substr(from, help.find("\n\n", from) - from);
        } else {
            size_t from = help.find("options:\n");
            ASSERT_NE(from, std::string::npos) << help;
            help = help.substr(from, help.find("\n\n", from) - from);
        }
        std::set<std::string> inHelp;
        std::istringstream helpLines(help);
        for (std::string line; std::getline(helpLines, line);) {
            if (line.rfind("  -", 0) != 0) continue;
            std::string label = line.substr(2, line.find("  ", 2) - 2);
            for (const std::string& n : namesIn(label)) inHelp.insert(n);
        }
        EXPECT_EQ(inHelp, table);

        // The manual's synopsis line for it (continued lines are indented further).
        std::string line;
        for (size_t i = 0; i < synopsis.size(); ++i) {
            if (synopsis[i].find("tarnby " + std::string(c.words) + " ") == std::string::npos &&
                synopsis[i].find("tarnby " + std::string(c.words)) == std::string::npos)
                continue;
            std::string joined = synopsis[i];
            for (size_t k = i + 1; k < synopsis.size() && synopsis[k].rfind("              ", 0) == 0; ++k)
                joined += " " + synopsis[k];
            // The first match whose words are exactly the command's.
            std::istringstream w(joined);
            std::vector<std::string> got;
            for (std::string x; w >> x && got.size() < command.size() + 1;) got.push_back(x);
            if (std::vector<std::string>(got.begin() + 1, got.end()) ==
                std::vector<std::string>(command.begin(), command.end()))
                line = joined;
            if (!line.empty()) break;
        }
        ASSERT_FALSE(line.empty()) << synopsisText;
        std::set<std::string> inSynopsis = namesIn(line);
        std::set<std::string> long_;
        for (const std::string& n : table)
            if (n.rfind("--", 0) == 0 && n != "--help") long_.insert(n);
        EXPECT_EQ(inSynopsis, long_) << line;
        if (*c.operands) {
            EXPECT_NE(line.find(c.operands), std::string::npos) << line;
        }

        // The completion offers exactly the table's options.
        std::string words;
        for (const std::string& w : command) words += " " + w;
        writeText(path("complete.sh"), "source '" TARNBY_COMPLETION "'\nCOMP_WORDS=(tarnby" + words +
                                           " --)\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_tarnby\n"
                                           "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
        Shell r = sh(mDir, "bash complete.sh");
        std::set<std::string> offered;
        std::istringstream in(r.out);
        for (std::string w; std::getline(in, w);)
            if (!w.empty()) offered.insert(w);
        std::set<std::string> longNames;
        for (const std::string& n : table)
            if (n.rfind("--", 0) == 0) longNames.insert(n);
        EXPECT_EQ(offered, longNames) << r.out;
    }
    // Every option of the table is in the manual's OPTIONS, and no other.
    std::set<std::string> all;
    for (const host::OptionEntry& o : host::optionTable()) {
        all.insert(o.name);
        if (o.shortName) all.insert(o.shortName);
    }
    all.insert("--version");
    all.insert("-V");
    std::set<std::string> described;
    std::istringstream lines(optionsText);
    for (std::string l; std::getline(lines, l);) {
        // The tags: indented by 7, an option first.
        if (l.rfind("       -", 0) != 0) continue;
        for (const std::string& n : namesIn(l)) described.insert(n);
    }
    EXPECT_EQ(described, all) << optionsText;
}

TEST_F(HostTest, InstallPutsTheManPageAndCompletionInPlace) {
    Shell r = sh(mDir, "cmake --install '" TARNBY_BUILD_DIR "' --prefix '" + mDir + "/prefix' >/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readText(path("prefix/share/man/man1/tarnby.1")), readText(TARNBY_MAN_PAGE));
    EXPECT_EQ(readText(path("prefix/share/bash-completion/completions/tarnby")), readText(TARNBY_COMPLETION));
    EXPECT_TRUE(exists(path("prefix/bin/tarnby")));
}

} // namespace
} // namespace hosttest
