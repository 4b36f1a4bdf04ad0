/* What the kernel programs of ProcessTracepoints put in the ring buffer, one record per fork,
 * exec or exit of a process; read by the same layout on both sides, so C, not C++. */
#ifndef TIDEWALL_PROCESS_TRACEPOINT_RECORD_H
#define TIDEWALL_PROCESS_TRACEPOINT_RECORD_H

#include <linux/types.h>

enum {
    tracedFork = 1,
    tracedExec = 2,
    tracedExit = 3,
};

/* Longest name of one path component, and room for the components of one path. */
#define TRACED_NAME_BYTES 256
#define TRACED_PATH_BYTES 4096
/* The first bytes of an exec's arguments: enough for an interpreter and the script it runs. */
#define TRACED_ARGUMENT_BYTES 1024
/* Components walked up from the executable to the root, mount points crossed included. */
#define TRACED_PATH_DEPTH 48

struct traced_process {
    __u32 kind;
    __u32 pid;
    __u64 startNs; /* since boot, as the process's start time in /proc counts it */
    __u32 parentPid;
    __u32 uid;
    __u64 parentStartNs;
    /* The file it runs (for an exit, none): the kernel's device number, inode, size and times. */
    __u32 hasFile;
    __u32 argumentCount;
    __u64 device;
    __u64 inode;
    __s64 size;
    __s64 modifiedNs;
    __s64 changedNs;
    /* data holds pathLength bytes of path components, the file's own name first and each ended
     * by a NUL, then argumentLength bytes of the argument area (of argumentTotal in all). */
    __u32 pathLength;
    __u32 pathComplete; /* the walk reached the root */
    __u32 argumentLength;
    __u32 argumentTotal;
    char data[TRACED_PATH_BYTES + TRACED_NAME_BYTES + TRACED_ARGUMENT_BYTES];
};

#endif
