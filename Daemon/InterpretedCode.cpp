#include "Daemon/InterpretedCode.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

using Names = std::vector<std::string_view>;

// How one interpreter reads its options, up to the file it runs. Options are named with their
// dash(es). "Valued" options take a value, glued ("-Wx", "--opt=x") or as the next argument;
// "glued" ones take the rest of their argument, if any, and never the next one. "Code" options
// mean the code is not (only) a file: a command string, a module or library looked up by name,
// standard input, a prompt, or no execution at all; such a process is judged as the interpreter
// itself, since a file named beside them would not be all that runs. Other options are flags.
struct OptionRules {
    Names names;          // executable names; a name ending in '*' also matches it followed by a version
    bool grouped;         // single-letter options may be grouped ("-ux"); a value ends the group
    bool plusToo = false; // "+x" is an option as well as "-x" (shells)
    // A lone "-" ends the options (shells); elsewhere it means standard input.
    bool dashEndsOptions = false;
    // false: an option not listed means the interpreter runs no file named after it (Tcl
    // takes the arguments of an interactive session so); true: it is a flag, since every such
    // interpreter refuses options it does not know and then runs nothing.
    bool otherOptionsAreFlags = true;
    // Not empty: only an operand with this ending is a file (Java's other operands are class
    // names, looked up on the class path).
    std::string_view fileOperandEnding;
    Names valued;
    Names glued;
    Names code;
    Names file; // options whose value is the file run
};

const std::array<OptionRules, 11> interpreters{{
    {.names = {"sh", "dash", "bash", "rbash", "zsh", "ksh", "ksh93", "mksh", "posh", "yash"},
     .grouped = true,
     .plusToo = true,
     .dashEndsOptions = true,
     .valued = {"-o", "-O", "--rcfile", "--init-file"},
     .code = {"-c", "-s"}},
    {.names = {"python*", "pypy*"},
     .grouped = true,
     .valued = {"-W", "-X", "--check-hash-based-pycs"},
     .code = {"-c", "-m", "-i"}},
    {.names = {"perl*"},
     .grouped = true,
     .valued = {"-I"},
     .glued = {"-C", "-d", "-D", "-F", "-i", "-x"},
     .code = {"-e", "-E", "-m", "-M", "-n", "-p", "-S"}},
    {.names = {"ruby*"},
     .grouped = true,
     .valued = {"-I", "-C", "-E", "--encoding", "--external-encoding", "--internal-encoding", "--enable",
                "--disable", "--dump"},
     .glued = {"-F", "-K", "-T", "-W", "-i", "-x"},
     .code = {"-e", "-r", "-n", "-p", "-S"}},
    {.names = {"node", "nodejs"},
     .grouped = false,
     .valued = {"--title", "--input-type", "--conditions", "-C", "--env-file", "--watch-path", "--inspect-port",
                "--debug-port", "--redirect-warnings", "--diagnostic-dir", "--report-dir", "--report-directory",
                "--report-filename", "--report-signal", "--openssl-config", "--icu-data-dir", "--secure-heap",
                "--secure-heap-min", "--max-http-header-size", "--heapsnapshot-signal", "--heapsnapshot-near-heap-limit",
                "--tls-cipher-list", "--tls-keylog", "--trace-event-categories", "--trace-event-file-pattern",
                "--unhandled-rejections", "--use-largepages", "--dns-result-order", "--disable-proto",
                "--experimental-specifier-resolution", "--es-module-specifier-resolution", "--policy-integrity",
                "--experimental-policy", "--cpu-prof-dir", "--cpu-prof-name", "--cpu-prof-interval", "--heap-prof-dir",
                "--heap-prof-name", "--heap-prof-interval", "--stack-trace-limit", "--max-old-space-size",
                "--max-semi-space-size", "--snapshot-blob", "--test-name-pattern", "--test-reporter",
                "--test-reporter-destination", "--test-concurrency", "--test-shard", "--experimental-permission",
                "--allow-fs-read", "--allow-fs-write"},
     .code = {"-e", "--eval", "-p", "--print", "-i", "--interactive", "-c", "--check", "-r", "--require", "--import",
              "--loader", "--experimental-loader", "--test", "--run"}},
    {.names = {"php*", "php-cgi*"},
     .grouped = false,
     .valued = {"-c", "-d", "-z", "-t", "-b", "-T"},
     .code = {"-r", "-R", "-B", "-E", "-a", "-l", "-s", "-w", "-i", "-m", "-S", "--rf", "--rc", "--re", "--rz",
              "--ri"},
     .file = {"-f", "-F"}},
    {.names = {"tclsh*", "wish*"},
     .grouped = false,
     .otherOptionsAreFlags = false,
     .valued = {"-encoding", "-display", "-geometry", "-name", "-use", "-visual", "-colormap", "-class"}},
    {.names = {"lua*", "luajit*"},
     .grouped = false,
     .valued = {"-j"},
     .glued = {"-O"},
     .code = {"-e", "-l", "-i", "-b"}},
    {.names = {"guile*"},
     .grouped = false,
     .valued = {"-L", "-C", "-x", "-e", "--language"},
     .code = {"-c", "-l", "--listen"},
     .file = {"-s"}},
    {.names = {"Rscript"}, .grouped = false, .code = {"-e", "--default-packages"}},
    {.names = {"java"},
     .grouped = false,
     .fileOperandEnding = ".java",
     .valued = {"-cp", "-classpath", "--class-path", "-p", "--module-path", "--upgrade-module-path", "--add-modules",
                "--limit-modules", "--add-reads", "--add-exports", "--add-opens", "--patch-module", "--source",
                "--enable-native-access"},
     .code = {"-m", "--module", "--describe-module", "-d", "--list-modules", "--validate-modules", "-version",
              "--version", "-help", "--help", "-javaagent:", "-agentlib:", "-agentpath:"},
     .file = {"-jar"}},
}};

// The dynamic loader: ld.so [OPTIONS] PROGRAM [ARGUMENTS]; it runs PROGRAM.
const OptionRules loader{
    .names = {"ld-linux*", "ld.so", "ld64.so*"},
    .grouped = false,
    .valued = {"--library-path", "--inhibit-rpath", "--audit", "--preload", "--argv0", "--glibc-hwcaps-prefix",
               "--glibc-hwcaps-mask"},
    .code = {"--list", "--verify", "--list-tunables", "--list-diagnostics", "--help", "--version"},
};

// "3.11", "5.36.0", "-3.0", "-x86-64.so.2": what may follow a versioned name.
bool isVersionSuffix(std::string_view rest)
{
    const auto versionCharacter = [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; };
    return rest.empty() || ((std::isdigit(static_cast<unsigned char>(rest.front())) || rest.front() == '.' ||
                             rest.front() == '-') &&
                            std::all_of(rest.begin(), rest.end(), versionCharacter));
}

bool nameMatches(std::string_view name, std::string_view pattern)
{
    if (pattern.empty() || pattern.back() != '*') {
        return name == pattern;
    }
    const std::string_view stem = pattern.substr(0, pattern.size() - 1);
    return name.starts_with(stem) && isVersionSuffix(name.substr(stem.size()));
}

// An entry ending in ':' names every option that begins with it ("-javaagent:agent.jar").
bool listed(const Names& names, std::string_view option)
{
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
        return name == option || (name.ends_with(':') && option.starts_with(name));
    });
}

class OptionReader {
public:
    OptionReader(const OptionRules& rules, const std::vector<std::string>& arguments)
        : rules_(rules), arguments_(arguments)
    {
    }

    std::optional<std::string> fileRun()
    {
        for (index_ = 1; index_ < arguments_.size(); ++index_) {
            const std::string& argument = arguments_[index_];
            if (argument == "--" || (argument == "-" && rules_.dashEndsOptions)) {
                return operand(index_ + 1);
            }
            if (argument == "-") {
                return std::nullopt; // standard input
            }
            if (argument[0] != '-' && !(rules_.plusToo && argument[0] == '+')) {
                return operand(index_);
            }
            const Step step = argument.starts_with("--") || !rules_.grouped ? wholeOption(argument) : group(argument);
            if (step.end) {
                return step.file;
            }
        }
        return std::nullopt;
    }

private:
    struct Step {
        bool end = false;                // reading stops here
        std::optional<std::string> file; // what runs, when it stops
    };

    std::optional<std::string> argumentAt(std::size_t at) const
    {
        return at < arguments_.size() ? std::optional<std::string>(arguments_[at]) : std::nullopt;
    }

    // The operand that ends the options: the file run, unless it names something else.
    std::optional<std::string> operand(std::size_t at) const
    {
        auto file = argumentAt(at);
        if (file && !rules_.fileOperandEnding.empty() && !file->ends_with(rules_.fileOperandEnding)) {
            return std::nullopt;
        }
        return file;
    }

    // Takes the argument after the option as its value.
    std::optional<std::string> nextArgument()
    {
        ++index_;
        return argumentAt(index_);
    }

    // One option per argument: "-e", "--eval=...", or a short listed option with its value
    // glued on ("-Idir", "-O3").
    Step wholeOption(const std::string& argument)
    {
        std::string_view name = argument;
        std::optional<std::string_view> glued;
        const auto known = [&](std::string_view option) {
            return listed(rules_.valued, option) || listed(rules_.glued, option) || listed(rules_.code, option) ||
                   listed(rules_.file, option);
        };
        if (const auto equals = name.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
            glued = name.substr(equals + 1);
            name = name.substr(0, equals);
        } else if (!argument.starts_with("--") && !known(name) && known(name.substr(0, 2))) {
            glued = name.substr(2);
            name = name.substr(0, 2);
        }
        if (!rules_.otherOptionsAreFlags && !known(name)) {
            return {true, std::nullopt};
        }
        return option(name, glued);
    }

    // Grouped single letters: "-ux", "-Wignore", "-ec", "+o".
    Step group(const std::string& argument)
    {
        const char dash = argument[0];
        for (std::size_t at = 1; at < argument.size(); ++at) {
            const std::string name{dash == '+' ? '-' : dash, argument[at]};
            const std::string_view rest = std::string_view(argument).substr(at + 1);
            if (listed(rules_.valued, name) || listed(rules_.glued, name) || listed(rules_.file, name)) {
                return option(name, rest.empty() ? std::nullopt : std::optional<std::string_view>(rest));
            }
            if (listed(rules_.code, name)) {
                return {true, std::nullopt};
            }
        }
        return {};
    }

    // The option at index_, with its glued value if it has one.
    Step option(std::string_view name, std::optional<std::string_view> glued)
    {
        if (listed(rules_.code, name)) {
            return {true, std::nullopt};
        }
        if (listed(rules_.file, name)) {
            return {true, glued ? std::optional<std::string>(std::string(*glued)) : nextArgument()};
        }
        if (listed(rules_.valued, name) && !glued) {
            nextArgument();
        }
        // A flag, or a value already taken: the next argument is read on.
        return {};
    }

    const OptionRules& rules_;
    const std::vector<std::string>& arguments_;
    std::size_t index_ = 1;
};

const OptionRules* rulesFor(std::string_view executableName)
{
    const auto matches = [&](const OptionRules& rules) {
        return std::any_of(rules.names.begin(), rules.names.end(),
                           [&](std::string_view pattern) { return nameMatches(executableName, pattern); });
    };
    if (matches(loader)) {
        return &loader;
    }
    const auto found = std::find_if(interpreters.begin(), interpreters.end(), matches);
    return found == interpreters.end() ? nullptr : &*found;
}

} // namespace

InterpretedCode interpretedCode(std::string_view executableName, const std::vector<std::string>& arguments)
{
    const OptionRules* rules = rulesFor(executableName);
    if (!rules) {
        return {};
    }
    return {true, OptionReader(*rules, arguments).fileRun(), rules == &loader};
}
