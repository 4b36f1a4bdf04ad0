#include "Shared/LaunchItem.h"

#include "Shared/AtomicFile.h"
#include "Shared/FileContents.h"
#include "Shared/InstalledLayout.h"
#include "Shared/Logging.h"
#include "Shared/PropertyList.h"
#include "Shared/SystemHelpers.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {

// Unit names allow letters, digits and ":-_."; anything else (a slash above all) could place
// the unit outside the unit directory.
bool isUsableLabel(const std::string& label)
{
    // The label becomes both a file name and a systemctl argument. A leading '-' would be read
    // there as an option, and 200 characters plus ".service" stay below the usual 255-byte limit
    // on a file name.
    if (label.empty() || label.size() > 200 || label.front() == '.' || label.front() == '-') {
        return false;
    }
    // Unsigned, because std::isalnum is undefined for the negative values a plain char can give
    // for bytes from 0x80 up.
    for (const unsigned char c : label) {
        if (!std::isalnum(c) && c != ':' && c != '-' && c != '_' && c != '.') {
            return false;
        }
    }
    return true;
}

// A newline in an argument would end the ExecStart line and turn the rest into a directive of its
// own. The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not count as below 0x20.
bool hasControlCharacter(const std::string& text)
{
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// One word of a unit's command line, quoted so that systemd takes it literally: no specifier
// ("%"), no variable ("$"), no prefix character, no word splitting.
std::string quotedWord(const std::string& word)
{
    // For example, a"b%c$d comes out as "a\"b%%c$$d", outer quotes included.
    std::string quoted = "\"";
    for (const char c : word) {
        switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '%': quoted += "%%"; break;
        case '$': quoted += "$$"; break;
        default: quoted += c;
        }
    }
    return quoted + "\"";
}

std::optional<std::string> findSystemctl()
{
    for (const char* candidate : {"/bin/systemctl", "/usr/bin/systemctl"}) {
        if (access(candidate, X_OK) == 0) {
            return std::string(candidate);
        }
    }
    return std::nullopt;
}

int runSystemctl(const std::string& systemctl, const std::vector<std::string>& arguments)
{
    const int64_t status = execTaskAndWait(systemctl, arguments);
    if (status != 0) {
        std::string command = "systemctl";
        for (const std::string& argument : arguments) {
            command += " " + argument;
        }
        logMsg(LOG_ERR, "failed to run " + command + " (status " + std::to_string(status) + ")");
        // Exit statuses from 1 to 255 pass through, so 5 stays 5; the -1 for a tool that could not
        // be run stays -1.
        return status > 0 && status <= 255 ? static_cast<int>(status) : -1;
    }
    return 0;
}

// Replaced atomically, so systemd never reads a partial unit; in a folder only root can change,
// as systemd runs what the unit says as root.
bool writeUnit(const std::string& rootPrefix, const std::string& unitPath, const std::string& text)
{
    // The folder is put right before the unit goes into it. makeRootOnlyFolders returns a text
    // only on failure, so a value here means an error.
    if (const auto failure = makeRootOnlyFolders(rootPrefix, layout::systemdUnitDirectory.substr(1))) {
        logMsg(LOG_ERR, "failed to write " + unitPath + " (" + *failure + ")");
        return false;
    }
    if (!writeFileAtomically(unitPath, text, 0644)) {
        logMsg(LOG_ERR, "failed to write " + unitPath + " (" + std::strerror(errno) + ")");
        return false;
    }
    return true;
}

// A unit a package installed for the label (the Debian package's): then it is the service,
// started and stopped as it is, and no unit of the launch item's is written over it.
bool hasPackagedUnit(const std::string& rootPrefix, const std::string& label)
{
    for (const char* folder : {"/lib/systemd/system/", "/usr/lib/systemd/system/"}) {
        if (access((rootPrefix + folder + label + ".service").c_str(), F_OK) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<LaunchItemService> readLaunchItem(const std::string& plistPath)
{
    const auto data = readWholeFile(plistPath);
    if (!data) {
        logMsg(LOG_ERR, "failed to read launch item " + plistPath + " (" + std::strerror(errno) + ")");
        return std::nullopt;
    }
    const PlistNode owner = parsePropertyList(*data);
    // Borrowed from owner, as are the nodes fetched from it below: owner alone frees the tree, and
    // what the service keeps is copied out.
    const plist_t root = owner.get();
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        logMsg(LOG_ERR, "failed to parse launch item " + plistPath + " (not a property-list dictionary)");
        return std::nullopt;
    }

    LaunchItemService service;
    const auto label = stringValue(plist_dict_get_item(root, "Label"));
    if (!label || !isUsableLabel(*label)) {
        logMsg(LOG_ERR, "failed to parse launch item " + plistPath + " (Label missing or not a valid unit name)");
        return std::nullopt;
    }
    service.label = *label;

    const plist_t arguments = plist_dict_get_item(root, "ProgramArguments");
    // A missing or non-array ProgramArguments counts as zero arguments and is refused by the check
    // for an empty list below.
    const uint32_t count = arguments && plist_get_node_type(arguments) == PLIST_ARRAY ? plist_array_get_size(arguments) : 0;
    for (uint32_t index = 0; index < count; ++index) {
        const auto argument = stringValue(plist_array_get_item(arguments, index));
        if (!argument || hasControlCharacter(*argument)) {
            logMsg(LOG_ERR, "failed to parse launch item " + plistPath + " (ProgramArguments holds a non-string or control character)");
            return std::nullopt;
        }
        service.programArguments.push_back(*argument);
    }
    if (service.programArguments.empty() || !service.programArguments.front().starts_with('/')) {
        logMsg(LOG_ERR, "failed to parse launch item " + plistPath + " (ProgramArguments must start with an absolute path)");
        return std::nullopt;
    }
    return service;
}

std::string systemdUnitText(const LaunchItemService& service)
{
    std::string command;
    for (const std::string& argument : service.programArguments) {
        if (!command.empty()) {
            command += ' ';
        }
        command += quotedWord(argument);
    }
    // The daemon tells systemd when its file monitor is engaged, so a start (an install, an
    // upgrade) returns once the machine is protected; the baseline of a first start comes
    // before that and may take minutes on a large machine. The kernel's out-of-memory killer
    // never picks it. What it may do is narrowed to what watching, judging and stopping
    // programs needs; the reasons for each capability, and for the options it cannot take,
    // are in the README.
    return "[Unit]\n"
           "Description=Tidewall, stopping programs that encrypt files in bulk (" + service.label + ")\n"
           "Documentation=man:Tidewall(8) man:tidewall(1)\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n"
           "User=root\n"
           "ExecStart=" + command + "\n"
           "Restart=always\n"
           "RestartSec=1\n"
           "TimeoutStartSec=10min\n"
           "OOMScoreAdjust=-1000\n"
           "CapabilityBoundingSet=CAP_SYS_ADMIN CAP_DAC_READ_SEARCH CAP_SYS_PTRACE CAP_KILL "
           "CAP_NET_ADMIN CAP_SETUID CAP_SETGID CAP_CHOWN CAP_FOWNER CAP_BPF CAP_PERFMON CAP_SYS_RESOURCE\n"
           "NoNewPrivileges=yes\n"
           "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "SystemCallArchitectures=native\n"
           "ProtectHostname=yes\n"
           "ProtectSystem=full\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string systemdUnitPath(std::string_view rootPrefix, const std::string& label)
{
    return layout::rootedUnder(rootPrefix, layout::systemdUnitDirectory) + "/" + label + ".service";
}

int controlLaunchItem(unsigned action, const std::string& plistPath, const std::string& rootPrefix)
{
    const bool load = action == launchItemLoad;
    const std::string verb = load ? "load" : "unload";
    const auto service = readLaunchItem(plistPath);
    if (!service) {
        return -1;
    }
    const std::string unitPath = systemdUnitPath(rootPrefix, service->label);
    const std::string unitName = service->label + ".service";
    const bool packaged = hasPackagedUnit(rootPrefix, service->label);
    if (!load && !packaged && access(unitPath.c_str(), F_OK) != 0) {
        return 0; // never loaded: nothing to stop, whether systemd runs or not
    }
    if (sd_booted() <= 0) {
        logMsg(LOG_ERR, "failed to " + verb + " " + plistPath + " (systemd is not running)");
        return -1;
    }
    const auto systemctl = findSystemctl();
    if (!systemctl) {
        logMsg(LOG_ERR, "failed to " + verb + " " + plistPath + " (systemctl not found in /bin or /usr/bin)");
        return -1;
    }

    if (packaged) {
        return runSystemctl(*systemctl, {load ? "start" : "stop", unitName});
    }
    if (load) {
        if (!writeUnit(rootPrefix, unitPath, systemdUnitText(*service))) {
            return -1;
        }
        if (const int status = runSystemctl(*systemctl, {"daemon-reload"}); status != 0) {
            return status;
        }
        return runSystemctl(*systemctl, {"enable", "--now", unitName});
    }

    const int stopped = runSystemctl(*systemctl, {"disable", "--now", unitName});
    if (unlink(unitPath.c_str()) != 0) {
        logMsg(LOG_ERR, "failed to remove " + unitPath + " (" + std::strerror(errno) + ")");
        return -1;
    }
    const int reloaded = runSystemctl(*systemctl, {"daemon-reload"});
    return stopped != 0 ? stopped : reloaded;
}
