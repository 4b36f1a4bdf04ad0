/*
 * Builds an event and its diagnostic text. The description needs a non-null process, while a
 * missing binary is printed as "(null)".
 */
#include "Daemon/Event.h"

Event::Event(std::string filePath_, ProcessPtr fsProcess, std::uint16_t fsEventType)
    : flags(fsEventType), filePath(std::move(filePath_)), process(std::move(fsProcess))
{
}

std::string Event::description() const
{
    std::string text = "(";
    text += process->description();
    text += ") ";
    text += process->binary ? process->binary->description() : "(null)";
    text += " -> " + filePath + " (flags: " + std::to_string(flags) + ")";
    return text;
}
