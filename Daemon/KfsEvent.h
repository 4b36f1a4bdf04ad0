#pragma once
// The head of one kernel file-system event record, and the codes that the monitor reads.
// Recorded streams carry it little-endian; the live source fills one in for each event it
// hands on, so both reach the event queue the same way. A recorded record brings only its
// path, and is tested by it; a live event brings the written file itself, held open.
#include <cstdint>

struct kfs_event_a {
    uint16_t type;     // one of the FSE_* event codes below
    uint16_t refcount; // not read
    int32_t pid;       // the process that caused the event
};
static_assert(sizeof(kfs_event_a) == 8, "the record head is 8 bytes on the wire");

constexpr uint16_t FSE_RENAME = 3;
constexpr uint16_t FSE_CONTENT_MODIFIED = 4;
constexpr uint16_t FSE_EVENTS_DROPPED = 999;

// Argument list of a record: type, length, value; ended by FSE_ARG_DONE (no length, no value).
constexpr uint16_t FSE_ARG_STRING = 2;
constexpr uint16_t FSE_ARG_DONE = 0xB33F;
// A dropped-events record is its head plus two bytes, and carries nothing that is used.
constexpr uint32_t FSE_EVENTS_DROPPED_SIZE = 10;
