/*
 * Table tests for interpretedCode, which takes an executable's name and its argument list and says
 * whether it is an interpreter, which file it runs and whether that file is itself a program. The
 * first test walks through command lines and compares all three answers. The second looks at the
 * name alone, on both sides of the line between an interpreter and a program that merely resembles
 * one.
 */
#include "Daemon/InterpretedCode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    // The name that selects the option rules. It is kept apart from the first argument because the
    // two can differ: the login shell row has "bash" here and "-bash" there, and the dash rows are
    // called as "sh".
    std::string executable;
    // The whole argument list, with the program's own name as first entry. That entry is no
    // candidate for the file, so {"bash"} alone yields none.
    std::vector<std::string> arguments;
    // Compared exactly as it was typed: "./job" stays relative and is not resolved against a
    // folder.
    std::optional<std::string> file; // what runs; none: code given otherwise
};

// Stands for "no file" in the table and in the comparisons of both tests.
const std::optional<std::string> none;

// What each interpreter runs, as its own option rules find it. A wrong answer here is either
// a script judged by the wrong file (an attacker hides behind a packaged one) or a packaged
// tool misjudged, so the tricky forms are the point: values that look like files, options
// grouped and glued, code given beside a file.
TEST(InterpretedCode, FindsTheFileEachInterpreterRuns)
{
    // Three rules explain most rows. A valued option consumes the next argument even at the end of
    // a group: in "-euo pipefail s.sh" the o takes pipefail, so s.sh is the script. Options after
    // the script belong to the script, so the "-c" behind tool.py changes nothing. Where an option
    // brings in code of its own, as "-r ./evil.js" does for node, the answer is none although a
    // file follows, because that file is not all that runs.
    const Case cases[] = {
        // Shells
        {"bash script", "bash", {"bash", "script.sh", "a"}, "script.sh"},
        {"shebang with an option", "bash", {"/bin/bash", "-e", "./job"}, "./job"},
        {"bash -x script", "bash", {"bash", "-x", "/tmp/s"}, "/tmp/s"},
        {"grouped flags with a valued option", "bash", {"bash", "-euo", "pipefail", "s.sh"}, "s.sh"},
        {"plus option with a value", "bash", {"bash", "+o", "posix", "s.sh"}, "s.sh"},
        {"shopt option", "bash", {"bash", "-O", "extglob", "s.sh"}, "s.sh"},
        {"rcfile value is no script", "bash", {"bash", "--rcfile", "/etc/x", "s.sh"}, "s.sh"},
        {"bash -c", "bash", {"bash", "-c", "for f in *; do openssl enc; done", "name"}, none},
        {"-c grouped", "dash", {"sh", "-ec", "true"}, none},
        {"standard input", "bash", {"bash", "-s", "x"}, none},
        {"interactive", "bash", {"bash"}, none},
        {"lone dash ends a shell's options", "dash", {"sh", "-", "s.sh"}, "s.sh"},
        {"double dash", "bash", {"bash", "--", "-odd-name"}, "-odd-name"},
        {"login shell", "bash", {"-bash"}, none},
        // Python
        {"python3 -u -W x script", "python3.11", {"python3", "-u", "-W", "ignore", "tool.py", "-c"}, "tool.py"},
        {"warning option glued", "python3", {"python3", "-Wignore", "tool.py"}, "tool.py"},
        {"grouped then valued", "python3.11", {"python3", "-uX", "dev", "tool.py"}, "tool.py"},
        {"python3 -m", "python3.11", {"python3", "-m", "http.server"}, none},
        {"python3 -c", "python3", {"python3", "-c", "import os", "tool.py"}, none},
        {"python3 -i script", "python3", {"python3", "-i", "tool.py"}, none},
        {"python standard input", "python3", {"python3", "-", "a"}, none},
        {"pypy", "pypy3", {"pypy3", "-B", "run.py"}, "run.py"},
        // Perl and Ruby
        {"perl script", "perl", {"perl", "-w", "tool.pl"}, "tool.pl"},
        {"perl include directory apart", "perl", {"perl", "-I", "/usr/share/perl5", "evil.pl"}, "evil.pl"},
        {"perl include glued", "perl5.36.0", {"perl", "-Ilib", "evil.pl"}, "evil.pl"},
        {"perl grouped with -e", "perl", {"perl", "-wle", "print 1", "x.pl"}, none},
        {"perl module by name", "perl", {"perl", "-MEvil", "/usr/share/x.pl"}, none},
        {"perl in-place extension", "perl", {"perl", "-i.bak", "x.pl"}, "x.pl"},
        {"ruby script", "ruby3.1", {"ruby", "-w", "t.rb"}, "t.rb"},
        {"ruby library first", "ruby3.1", {"ruby", "-r", "./evil", "/usr/lib/x.rb"}, none},
        {"ruby include directory apart", "ruby", {"ruby", "-I", "lib", "t.rb"}, "t.rb"},
        // Node.js
        {"npm", "node", {"node", "/usr/share/nodejs/npm/bin/npm-cli.js", "install"},
         "/usr/share/nodejs/npm/bin/npm-cli.js"},
        {"node option with a value apart", "node", {"node", "--title", "x.js", "run.js"}, "run.js"},
        {"node option with its value glued", "node", {"node", "--max-old-space-size=4096", "run.js"}, "run.js"},
        {"node flag", "nodejs", {"nodejs", "--no-warnings", "run.js"}, "run.js"},
        {"node -e", "node", {"node", "-e", "require('x')", "run.js"}, none},
        {"node preloads a module", "node", {"node", "-r", "./evil.js", "/usr/share/nodejs/npm/bin/npm-cli.js"}, none},
        {"node preload glued", "node", {"node", "--require=./evil.js", "npm-cli.js"}, none},
        // Others
        {"php file option", "php8.2", {"php", "-n", "-f", "x.php"}, "x.php"},
        {"php settings", "php", {"php", "-d", "memory_limit=1G", "x.php"}, "x.php"},
        {"php settings glued", "php", {"php", "-dmemory_limit=1G", "x.php"}, "x.php"},
        {"php code", "php8.2", {"php", "-r", "echo 1;"}, none},
        {"tclsh script", "tclsh8.6", {"tclsh", "t.tcl"}, "t.tcl"},
        {"tclsh encoding", "tclsh8.6", {"tclsh", "-encoding", "utf-8", "t.tcl"}, "t.tcl"},
        {"tclsh unknown option takes the session", "tclsh8.6", {"tclsh", "-x", "/usr/share/t.tcl"}, none},
        {"lua script", "lua5.4", {"lua5.4", "s.lua"}, "s.lua"},
        {"lua code beside a file", "lua5.4", {"lua", "-e", "os.exit()", "/usr/share/s.lua"}, none},
        {"luajit optimisation glued", "luajit", {"luajit", "-O3", "s.lua"}, "s.lua"},
        {"guile script option", "guile-3.0", {"guile", "-L", "lib", "-s", "x.scm"}, "x.scm"},
        {"guile load first", "guile-3.0", {"guile", "-l", "evil.scm", "-s", "x.scm"}, none},
        {"Rscript", "Rscript", {"Rscript", "--vanilla", "a.R"}, "a.R"},
        {"Rscript expression", "Rscript", {"Rscript", "-e", "1"}, none},
        {"java jar", "java", {"java", "-Xmx1g", "-cp", "x.jar", "-jar", "app.jar"}, "app.jar"},
        {"java class name", "java", {"java", "-cp", "lib", "Main"}, none},
        {"java source file", "java", {"java", "Main.java"}, "Main.java"},
        {"java agent beside a jar", "java", {"java", "-javaagent:evil.jar", "-jar", "app.jar"}, none},
        // The dynamic loader
        {"loader", "ld-linux-x86-64.so.2", {"/lib64/ld-linux-x86-64.so.2", "./encryptor", "a"}, "./encryptor"},
        {"loader with --library-path", "ld-linux-x86-64.so.2",
         {"/lib64/ld-linux-x86-64.so.2", "--library-path", "/opt/lib", "./encryptor"}, "./encryptor"},
        {"loader with a glued value", "ld-linux-x86-64.so.2", {"ld.so", "--argv0=zip", "./encryptor"}, "./encryptor"},
        {"loader listing", "ld-linux-x86-64.so.2", {"ld.so", "--list", "./encryptor"}, none},
        {"loader named ld.so", "ld.so", {"ld.so", "./e"}, "./e"},
    };
    for (const Case& c : cases) {
        const InterpretedCode found = interpretedCode(c.executable, c.arguments);
        // Holds for the rows without a file too. An interpreter that got its code in another way
        // must stay distinct from a program that is no interpreter, and the empty file alone could
        // not tell them apart.
        EXPECT_TRUE(found.isInterpreter) << c.name;
        EXPECT_EQ(found.file, c.file) << c.name;
        // The prefix test works because the loader rows are the only ones whose executable starts
        // with "ld"; lua and luajit start with "lu". A new row for another name in "ld" would need
        // a different condition. The flag follows the interpreter and not the file, so it is also
        // expected for the "--list" row, which reports no file.
        EXPECT_EQ(found.isProgram, c.executable.starts_with("ld")) << c.name << ": only the loader runs programs";
    }
}

TEST(InterpretedCode, OtherProgramsAreNoInterpreters)
{
    // Names that only begin like an interpreter's are not one ("shred", "perldoc", "python-config").
    for (const char* name : {"zip", "openssl", "shred", "perldoc", "pythonista", "nodemon", "env", "ld", "javac",
                             "sha256sum", "bashbug", ""}) {
        // An argument that could pass for a script is supplied on purpose, so a name matched too
        // loosely would have a file to report.
        const InterpretedCode found = interpretedCode(name, {name, "file"});
        EXPECT_FALSE(found.isInterpreter) << name;
        // Without an interpreter the argument is plain data and must not come back as code.
        EXPECT_EQ(found.file, none) << name;
    }
    // Versioned names are the interpreter's.
    for (const char* name : {"python3", "python3.11", "perl5.36.0", "ruby3.1", "lua5.1", "guile-3.0", "php-cgi8.2",
                             "wish8.6", "ld-linux.so.2", "ld64.so.2"}) {
        // Only the name is passed, with no script behind it, so recognition must not depend on
        // finding a file. Some names here, such as wish8.6 and php-cgi8.2, have no row in the
        // table above.
        EXPECT_TRUE(interpretedCode(name, {name}).isInterpreter) << name;
    }
}

} // namespace
