#pragma once
// Between the offenders the rules catch and the originals kept of their documents: who an
// original is kept for, whose documents an answer is about, the alert's line saying how many
// "Terminate" puts back, and what each answer does to them.
#include "Daemon/Event.h"
#include "Daemon/KeptOriginals.h"
#include "Daemon/OutcomeDetector.h"

#include <string>

// The writer as its record knows it: itself, the untrusted ancestor it writes for, its file.
KeptWriter keptWriterOf(const Process& writer);
// Whose documents an alert is about: the process; for a family, its untrusted ancestor (and
// with it every process that wrote for it, gone or not); for an executable's processes, the
// executable.
Offender offenderOf(const Event& event);
// For documents replaced by unreadable content: every process stopped for it, and its author.
Offender offenderOf(const Offence& offence);

// The line the alert adds ("\r\n\r\nTerminate puts back N documents it changed."); empty
// when nothing it changed is kept.
std::string putBackLine(const KeptOriginals* kept, const Offender& offender);
// "Terminate" puts back what the offender changed; "Allow" drops what was kept for it.
void answerKeptOriginals(KeptOriginals* kept, const Offender& offender, bool terminated);
