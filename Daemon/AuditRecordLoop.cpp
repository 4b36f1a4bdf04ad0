/*
 * Assembles process events from a stream of audit tokens: a header opens a record, the tokens
 * after it fill in pid, parent, path and arguments, and a trailer completes it and passes it to
 * the handler. current_ holds the one record being built, while lastFork_ outlives records to
 * supply a missing parent. Tokens must arrive in stream order, because the meaning of a subject
 * can depend on an argument before it.
 */
#include "Daemon/AuditRecordLoop.h"

#include <utility>

using platform::AuditToken;

AuditRecordLoop::AuditRecordLoop(ProcessLookups lookups, RecordHandler finished)
    : lookups_(std::move(lookups)), finished_(std::move(finished))
{
}

bool AuditRecordLoop::shouldProcessRecord(std::uint16_t type)
{
    return type == platform::auditEventFork || type == platform::auditEventExec ||
           type == platform::auditEventExecve || type == platform::auditEventPosixSpawn;
}

bool AuditRecordLoop::consume(const AuditToken& token)
{
    // Records of other events are abandoned at their second token.
    if (current_ && !shouldProcessRecord(current_->type)) {
        current_.reset();
        return false;
    }
    // A header also replaces a record that never got its trailer.
    if (token.kind == AuditToken::Kind::header) {
        current_ = AuditRecord{};
        current_->type = token.eventType;
        return true;
    }
    // Tokens outside a record are ignored until the next header.
    if (!current_) {
        return true;
    }
    AuditRecord& record = *current_;
    switch (token.kind) {
    case AuditToken::Kind::argument:
        if (record.type == platform::auditEventPosixSpawn || record.type == platform::auditEventFork) {
            record.pid = static_cast<std::int32_t>(token.argumentValue);
        }
        if (record.type == platform::auditEventFork) {
            // Asked early, while the child may still run; finish asks again and keeps this path if
            // the second lookup finds nothing.
            record.path = lookups_.processPath(record.pid);
        }
        break;
    case AuditToken::Kind::subject:
        if (record.type == platform::auditEventPosixSpawn) {
            // With argument 812 and subject 400, the new process is 812 and its parent 400.
            // Without a pid from an argument, 400 is taken as the process itself and its parent is
            // looked up.
            if (record.pid == -1) {
                record.pid = token.subjectPid;
                record.ppid = lookups_.parentID(token.subjectPid);
            } else {
                record.ppid = token.subjectPid;
            }
        } else if (record.type == platform::auditEventFork) {
            record.ppid = token.subjectPid;
        } else {
            // An exec keeps its pid.
            record.pid = token.subjectPid;
            record.ppid = lookups_.parentID(token.subjectPid);
        }
        break;
    case AuditToken::Kind::execArguments:
        record.arguments.insert(record.arguments.end(), token.arguments.begin(), token.arguments.end());
        break;
    case AuditToken::Kind::path:
        record.path = token.path;
        break;
    case AuditToken::Kind::trailer: {
        // The record is moved out and current_ cleared first, so the loop holds no open record
        // when the handler runs.
        AuditRecord finished = std::move(record);
        current_.reset();
        finish(std::move(finished));
        break;
    }
    case AuditToken::Kind::header:
    case AuditToken::Kind::other:
        break;
    }
    return true;
}

void AuditRecordLoop::dropRecord()
{
    current_.reset();
}

void AuditRecordLoop::consumeRecord(const std::vector<AuditToken>& record)
{
    for (const AuditToken& token : record) {
        if (!consume(token)) {
            return;
        }
    }
    // Does nothing after a trailer; a record that lacks one is discarded here instead of running
    // into the next.
    dropRecord();
}

void AuditRecordLoop::finish(AuditRecord&& record)
{
    // The live path outranks the recorded one. If the process is gone, the first argument replaces
    // a path that is missing or under /dev/.
    if (auto livePath = lookups_.processPath(record.pid)) {
        record.path = std::move(livePath);
    } else if ((!record.path || record.path->starts_with("/dev/")) && !record.arguments.empty()) {
        record.path = record.arguments.front();
    }
    // Only the latest fork is remembered: after a fork of 812 by 400, an exec of 812 whose parent
    // lookup gave -1 gets 400.
    if (record.type == platform::auditEventFork) {
        lastFork_ = Fork{record.pid, record.ppid};
    } else if (record.ppid == -1 && lastFork_ && lastFork_->pid == record.pid) {
        record.ppid = lastFork_->ppid;
    }
    finished_(std::move(record));
}
