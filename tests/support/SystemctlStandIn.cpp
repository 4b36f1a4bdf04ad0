/*
 * Imitates systemctl with a shell script driven by two files in one folder. The script appends its
 * arguments to calls and looks up the first of them in failures. The methods read, extend or empty
 * those files, so a change takes effect at the next call without rewriting the script.
 */
#include "tests/support/SystemctlStandIn.h"

#include "tests/support/FileLines.h"
#include "tests/support/MountNamespace.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

// Empties (or makes) a file that a call of the stand-in by any user may write.
void makeEmpty(const std::string& path)
{
    std::ofstream(path, std::ios::trunc).close();
    // Set separately because the umask would narrow the mode of a newly made file.
    chmod(path.c_str(), 0666);
}

} // namespace

SystemctlStandIn::SystemctlStandIn(std::string folder) : folder_(std::move(folder))
{
    std::filesystem::create_directories(folder_);
    chmod(folder_.c_str(), 0755);
    makeEmpty(folder_ + "/calls");
    makeEmpty(folder_ + "/failures");
    writeScript(program(), "#!/bin/sh\n"
                           "echo \"$*\" >> " + folder_ + "/calls\n"
                           "while read -r verb status; do [ \"$verb\" = \"$1\" ] && exit \"$status\"; done < " +
                               folder_ + "/failures\n"
                           "exit 0\n");
}

void SystemctlStandIn::failVerb(const std::string& verb, int status) const
{
    // The script stops at the first match, so after "enable 1" a later "enable 5" has no effect
    // until the file is emptied.
    std::ofstream(folder_ + "/failures", std::ios::app) << verb << " " << status << "\n";
}

void SystemctlStandIn::succeedEveryVerb() const
{
    makeEmpty(folder_ + "/failures");
}

std::vector<std::string> SystemctlStandIn::calls() const
{
    return readLines(folder_ + "/calls");
}

void SystemctlStandIn::forgetCalls() const
{
    makeEmpty(folder_ + "/calls");
}

const std::vector<std::string> systemctlLoadCalls{"daemon-reload", "enable --now com.brightmoor.tidewall.service"};
const std::vector<std::string> systemctlUnloadCalls{"disable --now com.brightmoor.tidewall.service", "daemon-reload"};
