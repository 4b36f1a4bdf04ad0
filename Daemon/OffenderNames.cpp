#include "Daemon/OffenderNames.h"

#include "Shared/VisibleText.h"

std::string programName(const Process& process)
{
    if (!process.binary) {
        return "(null)";
    }
    return process.binary->path.empty() ? "(unknown program)" : visibleText(process.binary->path);
}

std::string offenderText(const std::string& program, std::int32_t pid, const std::vector<std::string>& files)
{
    std::string text = program + " (pid " + std::to_string(pid) + "), files: ";
    for (std::size_t i = 0; i < files.size(); ++i) {
        text += (i ? ", " : "") + visibleText(files[i]);
    }
    return text;
}

std::string describeOffender(const Event& event)
{
    const Process& process = *event.process;
    if (event.executableTriggered) {
        return offenderText(programName(process) + " in processes of its own", process.pid,
                            process.binary->encryptedFiles.paths());
    }
    const Process& subject = event.ancestorTriggered ? *process.untrustedAncestor.load() : process;
    return offenderText(programName(subject) + (event.ancestorTriggered ? " with its family" : ""), subject.pid,
                        subject.encryptedFilePaths());
}
