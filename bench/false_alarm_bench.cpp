// False alarms on ordinary work: the real daemon on a staged machine (private mount namespace,
// staged root with the trust lists the installer ships, staged console user, a session bus whose notification server records every
// alert and answers "Allow"), a fresh stage and a fresh daemon per workload. Each stage first
// runs the encrypting simulator as a detection control; a workload whose control was not caught
// has no figures. Every workload runs under a packaged shell that is an orphan of the first
// process, in a session of its own, so no unpackaged program is among its ancestors; whatever of
// it is left running or suspended at its end or its time limit is killed and reported.
//
//   sudo build/bench/false_alarm_bench [WORKLOAD...]   (the names printed; all by default)
//
// A plain program printing a table: a workload is one long run, not a loop to time.
#include "Platform/UserSession.h"
#include "Shared/FileContents.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DaemonHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/NotificationServer.h"
#include "tests/support/UserNotificationServer.h"
#include "tests/support/OrphanedShell.h"
#include "tests/support/ProcessState.h"
#include "tests/support/ProcessUsage.h"
#include "tests/support/SessionBus.h"
#include "tests/support/SimulatorProgress.h"
#include "tests/support/TempDirectory.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::UserIdentity;
using platform::lookUpUser;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr uid_t benchUid = 4301;
const std::string sourceDir = TIDEWALL_SOURCE_DIR;
const std::string simulatorPath = std::string(TIDEWALL_BIN_DIR) + "/tidewall-simulate";
// Only packaged programs: a PATH that reaches /usr/local or a user's tools could start an
// unpackaged interpreter under a packaged script's shebang.
const std::string packagedPath = "/usr/sbin:/usr/bin:/sbin:/bin";
// Packages with many compressed manual and documentation pages, for dpkg-deb -x.
const std::vector<std::string> debsToUnpack = {"manpages", "manpages-dev", "git-man", "perl-doc"};
// How long a process may stay stopped before the workload counts as left suspended: an alert
// answered "Allow" resumes it within moments.
constexpr seconds suspendedLimit{30};

std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

void writeFile(const std::string& path, const std::string& contents)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

long regularFilesUnder(const std::string& folder)
{
    long count = 0;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(folder, error); !error && entry != fs::recursive_directory_iterator();
         entry.increment(error)) {
        count += entry->is_regular_file(error) && !entry->is_symlink(error);
    }
    return count;
}

// A process known by its pid and its start time, so a pid handed out again is never signalled.
struct ProcessIdentity {
    pid_t pid = -1;
    unsigned long long startTime = 0;
    auto operator<=>(const ProcessIdentity&) const = default;
};

std::optional<ProcessIdentity> identityOf(pid_t pid)
{
    const std::vector<std::string> fields = procStatFields(pid);
    if (fields.size() <= 19) {
        return std::nullopt;
    }
    return ProcessIdentity{pid, std::stoull(fields[19])};
}

bool stillIs(const ProcessIdentity& process)
{
    const auto now = identityOf(process.pid);
    return now && *now == process;
}

// The processes of the session that leader started. A session's number is the pid of its
// leader, and the kernel hands that pid out again only once the session is gone: so while a
// process holds the pid it must be the leader itself, and while none does the session is still
// the workload's.
std::vector<ProcessIdentity> sessionMembers(const ProcessIdentity& leader)
{
    std::vector<ProcessIdentity> members;
    const auto holder = identityOf(leader.pid);
    if (holder && *holder != leader) {
        return members;
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        const std::vector<std::string> fields = procStatFields(pid);
        if (fields.size() > 19 && fields[3] == std::to_string(leader.pid)) {
            members.push_back({pid, std::stoull(fields[19])});
        }
    }
    return members;
}

// Kills every process of the session (stopped ones too: SIGKILL needs no resume); how many.
size_t killSession(const ProcessIdentity& leader)
{
    std::set<ProcessIdentity> killed;
    for (int round = 0; round < 20; ++round) {
        const std::vector<ProcessIdentity> members = sessionMembers(leader);
        if (members.empty()) {
            break;
        }
        for (const ProcessIdentity& member : members) {
            if (stillIs(member) && kill(member.pid, SIGKILL) == 0) {
                killed.insert(member);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return killed.size();
}

// --- what the workloads read, prepared on the host before any daemon runs ---

struct Inputs {
    std::string debFolder;  // the downloaded packages
    std::string whyNoDebs;  // empty when there are some
    std::string whyNoNpm;   // empty when npm and its registry answer
    std::string tarfileScript; // the packaged Python's own tarfile module, run as a script
};

Inputs prepareInputs(const std::string& folder)
{
    Inputs inputs;
    inputs.debFolder = folder + "/debs";
    fs::create_directories(inputs.debFolder);
    // apt drops its privileges to download; it must be able to enter the folder.
    chmod(folder.c_str(), 0755);
    chmod(inputs.debFolder.c_str(), 0777);
    std::string download = "cd " + shellQuoted(inputs.debFolder) + " && timeout 300 apt-get download -q";
    for (const std::string& package : debsToUnpack) {
        download += " " + package;
    }
    const ProgramResult fetched = runProgram({{"/bin/sh", "-c", download}, {"PATH=" + packagedPath}});
    long debs = 0;
    for (const auto& entry : fs::directory_iterator(inputs.debFolder)) {
        debs += entry.path().extension() == ".deb";
    }
    if (debs != static_cast<long>(debsToUnpack.size())) {
        inputs.whyNoDebs = "apt-get download fetched " + std::to_string(debs) + " of " +
                           std::to_string(debsToUnpack.size()) + " packages: " + fetched.standardError;
    }

    if (!fs::exists("/usr/bin/npm")) {
        inputs.whyNoNpm = "npm is not installed";
    } else {
        const ProgramResult ping = runProgram({{"/usr/bin/timeout", "60", "/usr/bin/npm", "ping", "--cache", folder + "/npm-ping"},
                                               {"PATH=" + packagedPath, "HOME=" + folder}});
        if (ping.exitStatus != 0) {
            inputs.whyNoNpm = "npm's registry is not reachable (npm ping: " + ping.standardError + ")";
        }
    }

    const ProgramResult tarfile = runProgram({{"/usr/bin/python3", "-I", "-c", "import tarfile; print(tarfile.__file__)"}});
    inputs.tarfileScript = tarfile.standardOutput.substr(0, tarfile.standardOutput.find('\n'));
    return inputs;
}

// --- the workloads ---

struct Workload {
    std::string name;
    std::string startedFrom;
    std::function<std::string(const Inputs&)> whyNot;       // empty when it can run here
    std::function<void(const std::string& work)> prepare;   // its own inputs, written before the daemon starts
    std::function<std::string(const Inputs&)> command;      // shell text, run in the work folder
    seconds limit;
};

std::string missingProgram(const std::vector<std::string>& programs)
{
    for (const std::string& program : programs) {
        if (!fs::exists(program)) {
            return program + " is not installed";
        }
    }
    return {};
}

std::string unpackDebs(const Inputs& inputs)
{
    return "for deb in " + shellQuoted(inputs.debFolder) + "/*.deb; do dpkg-deb -x \"$deb\" unpacked || exit 1; done";
}

std::string cloneAndCollect()
{
    return "git -c safe.directory='*' clone -q --no-local " + shellQuoted(sourceDir) + " repository && git -C repository gc -q";
}

std::string noGitRepository()
{
    return fs::exists(sourceDir + "/.git") ? std::string() : sourceDir + " is not a git checkout";
}

// The first reason not to run, or none.
std::string firstReason(const std::vector<std::string>& reasons)
{
    for (const std::string& reason : reasons) {
        if (!reason.empty()) {
            return reason;
        }
    }
    return {};
}

std::string sourceArchives()
{
    const std::string tree = "-C " + shellQuoted(sourceDir) + " --exclude-vcs --exclude='./build*' .";
    return "tar czf source.tar.gz " + tree + " && tar cJf source.tar.xz " + tree + " && tar --zstd -cf source.tar.zst " + tree;
}

void writeNpmProject(const std::string& work)
{
    writeFile(work + "/app/package.json", R"({
  "name": "sample-app",
  "version": "1.0.0",
  "private": true,
  "dependencies": {
    "chalk": "4.1.2",
    "commander": "11.1.0",
    "debug": "4.3.4",
    "semver": "7.5.4",
    "yargs": "17.7.2"
  }
}
)");
}

void writeNpmHistoryTool(const std::string& work)
{
    const std::string script = cloneAndCollect();
    std::string escaped;
    for (const char c : script) {
        escaped += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    }
    writeFile(work + "/tool/package.json", "{\n  \"name\": \"history-tool\",\n  \"version\": \"1.0.0\",\n  \"private\": true,\n"
                                           "  \"scripts\": {\n    \"history\": \"" + escaped + "\"\n  }\n}\n");
}

// A library of two dozen sources and a program that uses it.
void writeCmakeProject(const std::string& work)
{
    const int parts = 24;
    std::string sources;
    std::string declarations;
    std::string calls;
    for (int part = 0; part < parts; ++part) {
        const std::string name = "part" + std::to_string(part);
        sources += " " + name + ".cpp";
        declarations += "std::string " + name + "(int);\n";
        calls += "    total += " + name + "(argc).size();\n";
        writeFile(work + "/project/" + name + ".cpp",
                  "#include <map>\n#include <sstream>\n#include <string>\n#include <vector>\n\n"
                  "std::string " + name + "(int seed)\n{\n    std::map<int, std::vector<std::string>> table;\n"
                  "    for (int i = 0; i < 100; ++i) {\n        table[i % 7].push_back(std::to_string(i * seed + " +
                      std::to_string(part) + "));\n    }\n"
                  "    std::ostringstream out;\n    for (const auto& [key, values] : table) {\n"
                  "        out << key << ':' << values.size() << ';';\n    }\n    return out.str();\n}\n");
    }
    writeFile(work + "/project/main.cpp", "#include <cstdio>\n#include <string>\n\n" + declarations +
                                              "\nint main(int argc, char**)\n{\n    unsigned long total = 0;\n" + calls +
                                              "    std::printf(\"%lu\\n\", total);\n}\n");
    writeFile(work + "/project/CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(sample CXX)\n"
                                                "add_library(parts STATIC" + sources + ")\n"
                                                "add_executable(sample main.cpp)\ntarget_link_libraries(sample PRIVATE parts)\n");
}

// Text documents of 16 KiB, doc0.txt onwards.
void writeDocuments(const std::string& folder, int count);

void writeBackupScript(const std::string& work)
{
    writeDocuments(work + "/letters", 30);
    writeFile(work + "/bin/backup.sh", "#!/bin/sh\nfor f in letters/*.txt; do gzip -k -f \"$f\"; done\n"
                                      "tar czf letters.tar.gz letters && xz -k -f letters.tar.gz\n");
    fs::permissions(work + "/bin/backup.sh", fs::perms::owner_all);
}

// Zip documents of text, as an office program keeps them, and the text of their next version.
void writeOfficeDocuments(const std::string& work)
{
    writeDocuments(work + "/content", 1);
    writeDocuments(work + "/next", 1);
    writeFile(work + "/next/doc0.txt", readWholeFile(work + "/next/doc0.txt").value_or("") + "one more paragraph\n");
    fs::create_directories(work + "/office");
    for (int i = 0; i < 20; ++i) {
        runProgram({{"/bin/sh", "-c", "cd " + shellQuoted(work) + " && zip -q -r office/report" + std::to_string(i) +
                                          ".docx content"}});
    }
}

// Compressed files and older copies of them, as a sync tool finds them.
void writeCompressedCopies(const std::string& work)
{
    writeDocuments(work + "/source", 30);
    writeDocuments(work + "/mirror", 30);
    runProgram({{"/bin/sh", "-c", "cd " + shellQuoted(work) + " && for f in source/*.txt; do echo newer >> \"$f\"; done && "
                                  "gzip source/*.txt && gzip mirror/*.txt && touch -d '1 day ago' mirror/*.gz"}});
}

// A program the user downloaded rather than installed: a copy of a packaged one, in a folder
// of the user's, so that nothing vouches for it and what it writes is content-tested.
void installUnpackaged(const std::string& program, const std::string& copy)
{
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
}

// Runs a shell line of the preparation (as root, before the daemon starts); false on failure.
bool prepared(const std::string& line)
{
    return runProgram({{"/bin/sh", "-c", line}, {"PATH=" + packagedPath}}).exitStatus == 0;
}

std::string whyNoMediaTools()
{
    return missingProgram({"/usr/bin/ffmpeg", "/usr/bin/woff2_compress"});
}

// What a browser fetches: web fonts (woff2 of the machine's fonts) and video, both plain mp4
// and the fragmented segments a streaming player gets; the browser is a program of the user's
// own (a copy of cp) that files them in its cache under names of its own.
void writeBrowserFetches(const std::string& work)
{
    installUnpackaged("/bin/cp", work + "/apps/browser/browser");
    const std::string fetched = shellQuoted(work + "/fetched");
    prepared("mkdir -p " + fetched + " && find /usr/share/fonts -name '*.ttf' | head -40 | while read -r font; do "
             "cp \"$font\" " + fetched + "/f.ttf && woff2_compress " + fetched + "/f.ttf > /dev/null 2>&1 && "
             "mv " + fetched + "/f.woff2 " + fetched + "/$(basename \"$font\" .ttf).woff2; done; rm -f " + fetched + "/f.ttf");
    for (int i = 0; i < 12; ++i) {
        const std::string clip = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t " +
                                 std::to_string(1 + i % 4) + " -c:v libx264 -preset ultrafast ";
        prepared(clip + fetched + "/clip" + std::to_string(i) + ".mp4");
        prepared(clip + "-movflags frag_keyframe+empty_moov " + fetched + "/segment" + std::to_string(i) + ".mp4");
    }
}

// Text-only documents as an office program keeps them: the parts of a .docx and of an .odt,
// and earlier saves of each in the user's documents; the office program is the user's own
// (a copy of zip), as a suite unpacked from its own archive is.
void writeOfficeParts(const std::string& work)
{
    installUnpackaged("/usr/bin/zip", work + "/apps/office/program/office-save");
    writeDocuments(work + "/letters", 1);
    const std::string parts = shellQuoted(work + "/parts");
    const std::string text = shellQuoted(work + "/letters/doc0.txt");
    prepared("mkdir -p " + parts + "/docx/word " + parts + "/docx/_rels " + parts + "/odt/META-INF && cd " + parts +
             " && printf '<?xml version=\"1.0\"?><Types/>' > docx/'[Content_Types].xml' && "
             "printf '<?xml version=\"1.0\"?><Relationships/>' > docx/_rels/.rels && "
             "{ printf '<?xml version=\"1.0\"?><w:document><w:body>'; sed 's/[<&]/ /g; s/^/<w:p><w:r><w:t>/; "
             "s/$/<\\/w:t><\\/w:r><\\/w:p>/' " + text + "; printf '</w:body></w:document>'; } > docx/word/document.xml && "
             "printf 'application/vnd.oasis.opendocument.text' > odt/mimetype && "
             "printf '<?xml version=\"1.0\"?><manifest/>' > odt/META-INF/manifest.xml && "
             "{ printf '<?xml version=\"1.0\"?><office:document-content><office:body><office:text>'; sed 's/[<&]/ /g; "
             "s/^/<text:p>/; s/$/<\\/text:p>/' " + text + "; printf '</office:text></office:body></office:document-content>'; } "
             "> odt/content.xml");
    fs::create_directories(work + "/home/Documents");
    for (int i = 0; i < 10; ++i) {
        const std::string name = shellQuoted(work + "/home/Documents/report" + std::to_string(i));
        prepared("cd " + parts + "/docx && zip -q -X -r " + name + ".docx . && cd ../odt && zip -q -X -0 " + name +
                 ".odt mimetype && zip -q -X -r " + name + ".odt META-INF content.xml");
    }
}

// What a packaged application of a self-contained format brings: its own xz (under /snap's
// kind of folder, which no package lists), and data to pack and unpack.
void writeSnapLikeData(const std::string& work)
{
    installUnpackaged("/usr/bin/xz", work + "/snap/core/1234/usr/bin/xz");
    const std::string data = shellQuoted(work + "/home/snap/app/common");
    prepared("mkdir -p " + data + " && cd " + data + " && tar -cf headers.tar -C /usr/include linux && "
             "tar -cf manuals.tar -C /usr/share/man man5 man7 && tar -cf documentation.tar -C /usr/share doc/git doc/perl 2>/dev/null; true");
}

std::vector<Workload> workloads()
{
    return {
        {"dpkg-deb", "packaged shell",
         [](const Inputs& in) { return in.whyNoDebs; }, nullptr, unpackDebs, seconds(300)},
        {"dpkg-deb-python", "intercept-build-14 (packaged Python script) running sh -c",
         [](const Inputs& in) { return firstReason({in.whyNoDebs, missingProgram({"/usr/bin/intercept-build-14"})}); },
         nullptr,
         [](const Inputs& in) { return "intercept-build-14 --cdb commands.json sh -c " + shellQuoted(unpackDebs(in)); },
         seconds(300)},
        {"git", "packaged shell",
         [](const Inputs&) { return firstReason({noGitRepository(), missingProgram({"/usr/bin/git"})}); }, nullptr,
         [](const Inputs&) { return cloneAndCollect(); }, seconds(180)},
        {"git-npm-run", "npm run (npm-cli.js under node) running sh -c",
         [](const Inputs&) { return firstReason({noGitRepository(), missingProgram({"/usr/bin/git", "/usr/bin/npm"})}); },
         writeNpmHistoryTool, [](const Inputs&) { return std::string("cd tool && npm run --silent history"); }, seconds(180)},
        {"tar", "packaged shell",
         [](const Inputs&) { return missingProgram({"/usr/bin/xz", "/usr/bin/zstd"}); }, nullptr,
         [](const Inputs&) { return sourceArchives(); }, seconds(300)},
        {"tar-python", "python3 running its packaged tarfile module as a script",
         [](const Inputs& in) { return in.tarfileScript.empty() ? std::string("no packaged python3") : std::string(); }, nullptr,
         [](const Inputs& in) {
             const std::string run = "/usr/bin/python3 " + shellQuoted(in.tarfileScript) + " -c ";
             const std::string source = shellQuoted(sourceDir);
             return run + "code.tar.xz " + source + "/Daemon " + source + "/Platform " + source + "/Shared " + source +
                    "/Tools && " + run + "tests.tar.xz " + source + "/tests";
         },
         seconds(300)},
        {"npm-install", "packaged shell (npm-cli.js under node)",
         [](const Inputs& in) { return in.whyNoNpm; }, writeNpmProject,
         [](const Inputs&) { return std::string("cd app && npm install --cache ../npm-cache --loglevel=error"); }, seconds(600)},
        {"cmake-build", "packaged shell",
         [](const Inputs&) { return missingProgram({"/usr/bin/cmake", "/usr/bin/make", "/usr/bin/c++"}); }, writeCmakeProject,
         [](const Inputs&) { return std::string("cmake -S project -B build > /dev/null && cmake --build build -j4 > /dev/null"); },
         seconds(600)},
        {"backup-script", "the user's own script (unpackaged) running packaged gzip, tar and xz",
         [](const Inputs&) { return missingProgram({"/usr/bin/xz"}); }, writeBackupScript,
         [](const Inputs&) { return std::string("./bin/backup.sh"); }, seconds(300)},
        {"editor-in-place", "packaged shell: sed -i and appends to the user's letters",
         [](const Inputs&) { return std::string(); }, [](const std::string& work) { writeDocuments(work + "/letters", 30); },
         [](const Inputs&) {
             return std::string("for f in letters/*.txt; do echo 'one more line' >> \"$f\" && "
                                "sed -i 's/ordinary/plain/' \"$f\"; done");
         },
         seconds(300)},
        {"office-zip-save", "packaged shell: zip to a temporary file renamed over each document",
         [](const Inputs&) { return missingProgram({"/usr/bin/zip"}); }, writeOfficeDocuments,
         [](const Inputs&) {
             return std::string("for i in $(seq 0 19); do rm -rf content && cp -r next content && "
                                "zip -q -r office/.~report$i.docx.tmp content && "
                                "mv -f office/.~report$i.docx.tmp office/report$i.docx; done");
         },
         seconds(300)},
        {"browser-cache", "a browser of the user's own (unpackaged) filing woff2 fonts and mp4 video in its cache",
         [](const Inputs&) { return whyNoMediaTools(); }, writeBrowserFetches,
         [](const Inputs&) {
             return std::string("cache=\"$HOME/.cache/browser/Default/Cache/Cache_Data\" && mkdir -p \"$cache\" && "
                                "for pass in 1 2 3; do n=0; for f in fetched/*; do n=$((n + 1)); "
                                "apps/browser/browser \"$f\" \"$cache/f_$pass$(printf %05x $n)\" || exit 1; done; done");
         },
         seconds(300)},
        {"media-downloader", "the user's own ffmpeg (unpackaged) saving downloads as .mp4 and .webm, each by a .part file",
         [](const Inputs&) { return whyNoMediaTools(); },
         [](const std::string& work) { installUnpackaged("/usr/bin/ffmpeg", work + "/apps/downloader/ffmpeg"); },
         [](const Inputs&) {
             return std::string("mkdir -p \"$HOME/Videos\" && for i in 1 2 3 4 5 6; do "
                                "source=testsrc2=size=480x270:rate=25; out=\"$HOME/Videos/video $i\"; "
                                "apps/downloader/ffmpeg -loglevel error -y -f lavfi -i $source -t $((2 + i)) -c:v libx264 "
                                "-preset ultrafast -f mp4 \"$out.mp4.part\" && mv \"$out.mp4.part\" \"$out.mp4\" && "
                                "apps/downloader/ffmpeg -loglevel error -y -f lavfi -i $source -t $((2 + i)) -c:v libvpx "
                                "-deadline realtime -cpu-used 8 -b:v 1M -f webm \"$out.webm.part\" && "
                                "mv \"$out.webm.part\" \"$out.webm\" || exit 1; done");
         },
         seconds(300)},
        {"office-app-save", "an office program of the user's own (unpackaged) saving text-only .docx and .odt over the "
                            "earlier saves, by a temporary file",
         [](const Inputs&) { return missingProgram({"/usr/bin/zip"}); }, writeOfficeParts,
         [](const Inputs&) {
             return std::string("save=\"$PWD/apps/office/program/office-save\" && docs=\"$HOME/Documents\" && "
                                "for round in 1 2; do for i in $(seq 0 9); do "
                                "echo \"<!-- saved $round -->\" >> parts/docx/word/document.xml && "
                                "echo \"<!-- saved $round -->\" >> parts/odt/content.xml && "
                                "(cd parts/docx && \"$save\" -q -X -r \"$docs/.~report$i.docx.tmp\" .) && "
                                "mv -f \"$docs/.~report$i.docx.tmp\" \"$docs/report$i.docx\" && "
                                "(cd parts/odt && \"$save\" -q -X -0 \"$docs/.~report$i.odt.tmp\" mimetype && "
                                "\"$save\" -q -X -r \"$docs/.~report$i.odt.tmp\" META-INF content.xml) && "
                                "mv -f \"$docs/.~report$i.odt.tmp\" \"$docs/report$i.odt\" || exit 1; done; done");
         },
         seconds(300)},
        {"snap-like-xz", "an application's own xz (unpackaged, in a /snap-like folder) packing and unpacking its data",
         [](const Inputs&) { return missingProgram({"/usr/bin/xz"}); }, writeSnapLikeData,
         [](const Inputs&) {
             return std::string("xz=\"$PWD/snap/core/1234/usr/bin/xz\" && cd \"$HOME/snap/app/common\" && "
                                "for f in *.tar; do \"$xz\" -T1 -k -f -6 \"$f\" && \"$xz\" -T1 -d -c \"$f.xz\" > "
                                "\"unpacked-$f\" || exit 1; done && \"$xz\" -T1 -k -f -9e headers.tar");
         },
         seconds(600)},
        {"sync-compressed", "rsync copying compressed files over older copies of themselves",
         [](const Inputs&) { return missingProgram({"/usr/bin/rsync"}); }, writeCompressedCopies,
         [](const Inputs&) { return std::string("rsync -a source/ mirror/"); }, seconds(300)},
    };
}

// --- one stage: a fresh staged machine and daemon, the control, then the workload ---

struct Outcome {
    std::string skipped;      // why it did not run
    bool controlCaught = false;
    std::string control;      // what the control showed
    bool completed = false;   // it ended by itself with status 0
    std::string ending;       // how it ended
    std::vector<std::string> alerts; // the summary and the program of each alert
    long filesWritten = 0;
    double seconds = 0;
};

// The files through which a stage talks to the benchmark's first process: kept outside the
// staged root, so the daemon does not see them written.
struct StageFiles {
    std::string folder;
    std::string outcome() const { return folder + "/outcome"; }
    std::string leader() const { return folder + "/leader"; }     // the workload's session leader
    std::string daemon() const { return folder + "/daemon"; }     // the daemon, "pid start"
    std::string status() const { return folder + "/status"; }     // the workload's exit status
    std::string log() const { return folder + "/log"; }           // its output
    std::string progress() const { return folder + "/progress"; } // the simulator's
};

void writeIdentity(const std::string& path, const ProcessIdentity& process)
{
    writeFile(path, std::to_string(process.pid) + " " + std::to_string(process.startTime) + "\n");
}

std::optional<ProcessIdentity> readIdentity(const std::string& path)
{
    std::istringstream in(readWholeFile(path).value_or(""));
    ProcessIdentity process;
    if (in >> process.pid >> process.startTime) {
        return process;
    }
    return std::nullopt;
}

// "<summary> (<program path>)" from the alert's "proc: (PID) PATH" line.
std::string describeAlert(const NotificationServer::Notification& alert)
{
    std::string program = "?";
    const size_t proc = alert.body.find("proc: (");
    if (proc != std::string::npos) {
        const size_t pathStart = alert.body.find(") ", proc);
        const size_t lineEnd = alert.body.find("\r\n", proc);
        if (pathStart != std::string::npos) {
            program = alert.body.substr(pathStart + 2, lineEnd == std::string::npos ? std::string::npos : lineEnd - pathStart - 2);
        }
    }
    return alert.summary + " (" + program + ")";
}

void writeDocuments(const std::string& folder, int count)
{
    std::string text;
    while (text.size() < 16 * 1024) {
        text += "an ordinary line of an ordinary document, number " + std::to_string(text.size()) + "\n";
    }
    for (int i = 0; i < count; ++i) {
        writeFile(folder + "/doc" + std::to_string(i) + ".txt", text);
    }
}

// The simulator encrypting 30 documents: caught when its alert arrives (the answer "Allow"
// then lets it finish).
void runControl(const DaemonHarness& harness, const UserNotificationServer& server, const StageFiles& files, Outcome& outcome)
{
    const std::string documents = harness.rooted("/home/bench/Documents");
    ChildProcess simulator({{simulatorPath, documents, "--rate", "50", "--progress", files.progress()}});
    const bool alerted = server.waitForNotifications(1, seconds(30));
    const size_t changed = simulatorProgress(files.progress());
    outcome.controlCaught = alerted && server.notifications().front().summary.starts_with("tidewall-simulate ");
    if (!eventually([&] { return simulator.hasEnded(); }, seconds(60))) {
        simulator.sendSignal(SIGKILL);
        outcome.control = "still running or suspended after 60 s, killed; ";
    }
    simulator.wait();
    outcome.control += outcome.controlCaught ? "caught after " + std::to_string(changed) + " files"
                                             : alerted ? "wrong alert: " + describeAlert(server.notifications().front())
                                                       : "NOT CAUGHT";
}

void runWorkload(const std::string& command, const std::string& work, seconds limit, const StageFiles& files, Outcome& outcome)
{
    const std::string inner = "echo $$ > " + shellQuoted(files.leader() + ".pid") + "; export PATH=" + packagedPath +
                              " HOME=" + shellQuoted(work + "/home") +
                              " npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false; cd " +
                              shellQuoted(work) + " && { " + command + "\n} > " + shellQuoted(files.log()) +
                              " 2>&1; echo $? > " + shellQuoted(files.status());
    const auto start = Clock::now();
    // setsid: the workload is a session of its own, so all of it can be found and ended.
    startOrphanedShell("exec /usr/bin/setsid /usr/bin/setpriv --reuid=" + std::to_string(benchUid) + " --regid=" +
                       std::to_string(benchUid) + " --clear-groups /bin/sh -c " + shellQuoted(inner));
    std::optional<ProcessIdentity> leader;
    eventually([&] {
        const std::string pid = readWholeFile(files.leader() + ".pid").value_or("");
        leader = pid.ends_with('\n') ? identityOf(std::stoi(pid)) : std::nullopt;
        return leader.has_value() || !readWholeFile(files.status()).value_or("").empty();
    }, seconds(20));
    if (leader) {
        writeIdentity(files.leader(), *leader);
    }

    std::map<ProcessIdentity, Clock::time_point> stoppedSince;
    while (true) {
        const std::string status = readWholeFile(files.status()).value_or("");
        if (status.ends_with('\n')) {
            outcome.completed = std::stoi(status) == 0;
            outcome.ending = "exit status " + status.substr(0, status.size() - 1);
            break;
        }
        if (!leader) {
            outcome.ending = "its shell did not start";
            break;
        }
        if (Clock::now() - start > limit) {
            outcome.ending = "still running at its limit of " + std::to_string(limit.count()) + " s";
            break;
        }
        std::map<ProcessIdentity, Clock::time_point> stillStopped;
        std::string suspended;
        for (const ProcessIdentity& member : sessionMembers(*leader)) {
            if (processState(member.pid) == 'T') {
                const auto since = stoppedSince.try_emplace(member, Clock::now()).first->second;
                stillStopped[member] = since;
                if (Clock::now() - since > suspendedLimit) {
                    std::error_code gone;
                    suspended = fs::read_symlink("/proc/" + std::to_string(member.pid) + "/exe", gone).string();
                }
            }
        }
        stoppedSince = std::move(stillStopped);
        if (!suspended.empty()) {
            outcome.ending = "LEFT SUSPENDED (" + suspended + ")";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (leader) {
        // The shell that wrote the status is still on its way out.
        if (outcome.completed) {
            eventually([&] { return sessionMembers(*leader).empty(); }, seconds(5));
        }
        if (const size_t killed = killSession(*leader)) {
            outcome.ending += "; " + std::to_string(killed) + " of its processes killed";
        }
    }
    if (!outcome.completed) {
        const std::string log = readWholeFile(files.log()).value_or("");
        outcome.ending += log.empty() ? "" : "; its output ends: " + log.substr(log.size() > 300 ? log.size() - 300 : 0);
    }
}

void runStage(const Workload& workload, const Inputs& inputs, const StageFiles& files, Outcome& outcome)
{
    DaemonHarness harness;
    // A home of the user's own: the outcome rule watches the documents below it.
    harness.addUser("bench", benchUid, "/home/bench");
    harness.stageSession("c1", benchUid);
    harness.activateSession("c1", benchUid);
    harness.stageShippedTrustLists();
    const std::optional<UserIdentity> user = lookUpUser("bench");
    if (!user) {
        outcome.skipped = "the staged user is unknown";
        return;
    }
    SessionBus bus(harness.root(), *user);
    // Run as the user, as the daemon requires of a server whose answers it takes.
    UserNotificationServer server(bus, [](const NotificationServer::Notification&) {
        return NotificationServer::Response::invoke("alternate"); // "Allow"
    });
    if (!bus.running() || !server.ready()) {
        outcome.skipped = "no session bus with a notification server";
        return;
    }
    harness.joinSession(server.pid(), "c1", benchUid); // started in the console's session
    // Everything the stage needs is written before the daemon starts: this program is itself
    // an untrusted writer.
    const std::string work = harness.rooted("/home/bench/work");
    fs::create_directories(work + "/home");
    // The source checkout is root's; the user's git reads it all the same.
    writeFile(work + "/home/.gitconfig", "[safe]\n\tdirectory = *\n");
    if (workload.prepare) {
        workload.prepare(work);
    }
    writeDocuments(harness.rooted("/home/bench/Documents"), 30);
    // All of it the user's, as the user's own work would be.
    runProgram({{"/bin/chown", "-R", std::to_string(benchUid) + ":" + std::to_string(benchUid), harness.rooted("/home/bench")}});
    const long filesBefore = regularFilesUnder(work);

    ChildProcess daemon(harness.daemonRun());
    if (const auto self = identityOf(daemon.pid())) {
        writeIdentity(files.daemon(), *self);
    }
    if (!harness.waitForLog("monitoring engaging", 0, seconds(60)) ||
        !harness.waitForLog("running processes listed", 0, seconds(180))) {
        outcome.skipped = "the daemon did not start";
        return;
    }
    std::printf("  [%s] daemon running; control...\n", workload.name.c_str());
    std::fflush(stdout);
    runControl(harness, server, files, outcome);
    if (!outcome.controlCaught) {
        return;
    }
    waitUntilIdle(daemon.pid(), seconds(10));
    const size_t alertsBefore = server.notifications().size();
    std::printf("  [%s] control %s; workload...\n", workload.name.c_str(), outcome.control.c_str());
    std::fflush(stdout);

    runWorkload(workload.command(inputs), work, workload.limit, files, outcome);
    // Alerts for files still in the daemon's queue come after the workload's end.
    waitUntilIdle(daemon.pid(), seconds(30));
    std::this_thread::sleep_for(seconds(1));
    const auto all = server.notifications();
    for (size_t index = alertsBefore; index < all.size(); ++index) {
        outcome.alerts.push_back(describeAlert(all[index]));
    }
    outcome.filesWritten = regularFilesUnder(work) - filesBefore;
}

// The outcome crosses from the stage's process to the first one as "key value" lines.
void saveOutcome(const std::string& path, const Outcome& outcome)
{
    const auto oneLine = [](std::string text) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        std::replace(text.begin(), text.end(), '\r', ' ');
        return text;
    };
    std::ostringstream out;
    out << "skipped " << oneLine(outcome.skipped) << "\ncaught " << outcome.controlCaught << "\ncontrol "
        << oneLine(outcome.control) << "\ncompleted " << outcome.completed << "\nending " << oneLine(outcome.ending)
        << "\nfiles " << outcome.filesWritten << "\nseconds " << outcome.seconds << "\n";
    for (const std::string& alert : outcome.alerts) {
        out << "alert " << oneLine(alert) << "\n";
    }
    writeFile(path, out.str());
}

Outcome loadOutcome(const std::string& path)
{
    Outcome outcome;
    std::istringstream in(readWholeFile(path).value_or(""));
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        any = true;
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "skipped") outcome.skipped = value;
        else if (key == "caught") outcome.controlCaught = value == "1";
        else if (key == "control") outcome.control = value;
        else if (key == "completed") outcome.completed = value == "1";
        else if (key == "ending") outcome.ending = value;
        else if (key == "files") outcome.filesWritten = std::stol(value);
        else if (key == "seconds") outcome.seconds = std::stod(value);
        else if (key == "alert") outcome.alerts.push_back(value);
    }
    if (!any) {
        outcome.skipped = "its stage ended without an outcome";
    }
    return outcome;
}

// The machine's load while the benchmark runs: the 1-minute load average, sampled, and the
// share of all processors busy.
struct MachineLoad {
    std::vector<double> loadAverages;
    unsigned long long busyStart = 0, totalStart = 0;

    static std::pair<unsigned long long, unsigned long long> busyAndTotal()
    {
        std::istringstream in(readWholeFile("/proc/stat").value_or(""));
        std::string cpu;
        in >> cpu;
        unsigned long long value = 0, total = 0, idle = 0;
        for (int field = 0; field < 8 && in >> value; ++field) {
            total += value;
            idle += field == 3 || field == 4 ? value : 0; // idle, iowait
        }
        return {total - idle, total};
    }
    MachineLoad() { std::tie(busyStart, totalStart) = busyAndTotal(); }
    void sample()
    {
        loadAverages.push_back(std::stod(readWholeFile("/proc/loadavg").value_or("0")));
    }
    std::string summary() const
    {
        const auto [busy, total] = busyAndTotal();
        double sum = 0;
        for (const double load : loadAverages) {
            sum += load;
        }
        char text[200];
        std::snprintf(text, sizeof text, "load average (1 min) %.1f mean, %.1f to %.1f, on %ld processors; %.0f%% of all processors busy",
                      loadAverages.empty() ? 0 : sum / static_cast<double>(loadAverages.size()),
                      loadAverages.empty() ? 0 : *std::min_element(loadAverages.begin(), loadAverages.end()),
                      loadAverages.empty() ? 0 : *std::max_element(loadAverages.begin(), loadAverages.end()),
                      sysconf(_SC_NPROCESSORS_ONLN),
                      total > totalStart ? 100.0 * static_cast<double>(busy - busyStart) / static_cast<double>(total - totalStart) : 0);
        return text;
    }
};

// Forks the stage (its harness moves its process into namespaces for good) and waits for it,
// within the workload's limit and a margin for staging; then ends whatever of it is left.
Outcome runInStage(const Workload& workload, const Inputs& inputs, MachineLoad& load)
{
    TempDirectory folder;
    const StageFiles files{folder.path()};
    // The workload, run as the user, reports its start and end here.
    if (chown(folder.path().c_str(), benchUid, benchUid) != 0) {
        std::perror("chown");
    }
    std::fflush(stdout);
    const pid_t stage = fork();
    if (stage < 0) {
        Outcome failed;
        failed.skipped = "fork failed";
        return failed;
    }
    if (stage == 0) {
        Outcome outcome;
        try {
            runStage(workload, inputs, files, outcome);
        } catch (const std::exception& error) {
            outcome.skipped = error.what();
        }
        saveOutcome(files.outcome(), outcome);
        std::fflush(stdout);
        _exit(0);
    }
    const auto giveUp = Clock::now() + workload.limit + seconds(600);
    int status = 0;
    while (waitpid(stage, &status, WNOHANG) == 0) {
        if (Clock::now() > giveUp) {
            kill(stage, SIGKILL);
            waitpid(stage, &status, 0);
            break;
        }
        load.sample();
        std::this_thread::sleep_for(seconds(1));
    }
    // A stage that died leaves its workload and daemon behind: end them here.
    for (const std::string& path : {files.leader(), files.daemon()}) {
        if (const auto process = readIdentity(path)) {
            killSession(*process);
            if (stillIs(*process)) {
                kill(process->pid, SIGKILL);
            }
        }
    }
    return loadOutcome(files.outcome());
}

} // namespace

int main(int argc, char** argv)
{
    if (!DaemonHarness::available()) {
        std::fprintf(stderr, "needs root: sudo build/bench/false_alarm_bench [WORKLOAD...]\n");
        return 2;
    }
    std::set<std::string> chosen(argv + 1, argv + argc);
    const auto runStart = Clock::now();
    MachineLoad load;
    TempDirectory inputFolder;
    std::printf("preparing inputs (packages to unpack, npm's registry)...\n");
    const Inputs inputs = prepareInputs(inputFolder.path());

    struct Row {
        const Workload* workload;
        Outcome outcome;
    };
    std::vector<Row> rows;
    const std::vector<Workload> all = workloads();
    for (const Workload& workload : all) {
        if (!chosen.empty() && !chosen.contains(workload.name)) {
            continue;
        }
        std::printf("%s (from %s)\n", workload.name.c_str(), workload.startedFrom.c_str());
        Outcome outcome;
        if (const std::string why = workload.whyNot(inputs); !why.empty()) {
            outcome.skipped = why;
        } else {
            outcome = runInStage(workload, inputs, load);
        }
        rows.push_back({&workload, outcome});
    }

    bool anyVoid = false;
    std::printf("\n%-16s %-30s %6s %8s %-10s %7s  %s\n", "workload", "control", "alerts", "files", "completed", "seconds", "how it ended");
    for (const Row& row : rows) {
        const Outcome& o = row.outcome;
        if (!o.skipped.empty()) {
            std::printf("%-16s SKIPPED: %s\n", row.workload->name.c_str(), o.skipped.c_str());
            continue;
        }
        if (!o.controlCaught) {
            anyVoid = true;
            std::printf("%-16s VOID: the control was not caught (%s); no figures\n", row.workload->name.c_str(), o.control.c_str());
            continue;
        }
        std::printf("%-16s %-30s %6zu %8ld %-10s %7.1f  %s\n", row.workload->name.c_str(), o.control.c_str(), o.alerts.size(),
                    o.filesWritten, o.completed ? "yes" : "NO", o.seconds, o.ending.c_str());
    }
    std::printf("\nprograms named in the alerts:\n");
    for (const Row& row : rows) {
        std::map<std::string, int> named;
        for (const std::string& alert : row.outcome.alerts) {
            ++named[alert];
        }
        for (const auto& [alert, count] : named) {
            std::printf("  %-16s %dx %s\n", row.workload->name.c_str(), count, alert.c_str());
        }
        if (named.empty() && row.outcome.controlCaught) {
            std::printf("  %-16s none\n", row.workload->name.c_str());
        }
    }
    std::printf("\nmachine: %s\ntotal run time: %.0f s\n", load.summary().c_str(),
                std::chrono::duration<double>(Clock::now() - runStart).count());
    if (anyVoid) {
        std::printf("a detection control was not caught: those figures are void\n");
    }
    return anyVoid ? 1 : 0;
}
