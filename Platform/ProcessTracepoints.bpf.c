// SPDX-License-Identifier: GPL-2.0
// The kernel half of ProcessTracepoints: at each fork, exec and exit of a process, what its
// record needs is read from the kernel's own structures at that moment and put in a ring
// buffer, so a process that is gone before the daemon reads the record is still known by the
// file it ran. Built once against the few fields used here; the loader relocates them to the
// running kernel's layout.
#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "Platform/ProcessTracepointRecord.h"

#define PF_KTHREAD 0x00200000

struct timespec64 {
    __s64 tv_sec;
    long tv_nsec;
} __attribute__((preserve_access_index));

struct qstr {
    const unsigned char* name;
} __attribute__((preserve_access_index));

struct dentry {
    struct dentry* d_parent;
    struct qstr d_name;
} __attribute__((preserve_access_index));

struct super_block {
    __u32 s_dev;
} __attribute__((preserve_access_index));

struct inode {
    struct super_block* i_sb;
    unsigned long i_ino;
    __s64 i_size;
} __attribute__((preserve_access_index));

// The inode's times have moved about between kernel versions; each flavour is one layout.
struct inode___split {
    __s64 i_mtime_sec;
    __s64 i_ctime_sec;
    __u32 i_mtime_nsec;
    __u32 i_ctime_nsec;
} __attribute__((preserve_access_index));

struct inode___hidden {
    struct timespec64 __i_mtime;
    struct timespec64 __i_ctime;
} __attribute__((preserve_access_index));

struct inode___hidden_ctime {
    struct timespec64 i_mtime;
    struct timespec64 __i_ctime;
} __attribute__((preserve_access_index));

struct inode___plain {
    struct timespec64 i_mtime;
    struct timespec64 i_ctime;
} __attribute__((preserve_access_index));

struct vfsmount {
    struct dentry* mnt_root;
} __attribute__((preserve_access_index));

struct mount {
    struct mount* mnt_parent;
    struct dentry* mnt_mountpoint;
    struct vfsmount mnt;
} __attribute__((preserve_access_index));

struct path {
    struct vfsmount* mnt;
    struct dentry* dentry;
} __attribute__((preserve_access_index));

struct file {
    struct path f_path;
    struct inode* f_inode;
} __attribute__((preserve_access_index));

struct mm_struct {
    unsigned long arg_start;
    unsigned long arg_end;
    struct file* exe_file;
} __attribute__((preserve_access_index));

typedef struct {
    __u32 val;
} kuid_t;

struct cred {
    kuid_t uid;
} __attribute__((preserve_access_index));

struct task_struct {
    unsigned int flags;
    int pid;
    int tgid;
    __u64 start_boottime;
    struct task_struct* real_parent;
    struct task_struct* group_leader;
    struct mm_struct* mm;
    const struct cred* cred;
} __attribute__((preserve_access_index));

struct linux_binprm {
    struct file* file;
    int argc;
} __attribute__((preserve_access_index));

char LICENSE[] SEC("license") = "GPL";

// The process whose family is not reported: the daemon itself and the programs it starts.
const volatile __u32 unwatchedProcess = 0;

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 16 * 1024 * 1024);
} records SEC(".maps");

// Records the ring buffer had no room for; the reader reports them.
__u64 lostRecords = 0;

// One record is built here before it is copied, at its used length, into the ring buffer.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct traced_process);
} scratch SEC(".maps");

static __always_inline struct traced_process* begin(__u32 kind, struct task_struct* task)
{
    const __u32 zero = 0;
    struct traced_process* record = bpf_map_lookup_elem(&scratch, &zero);
    if (!record) {
        return 0;
    }
    struct task_struct* parent = BPF_CORE_READ(task, real_parent);
    record->kind = kind;
    record->pid = BPF_CORE_READ(task, tgid);
    record->startNs = BPF_CORE_READ(task, group_leader, start_boottime);
    record->parentPid = BPF_CORE_READ(parent, tgid);
    record->parentStartNs = BPF_CORE_READ(parent, group_leader, start_boottime);
    record->uid = BPF_CORE_READ(task, cred, uid.val);
    record->hasFile = 0;
    record->argumentCount = 0;
    record->pathLength = 0;
    record->pathComplete = 0;
    record->argumentLength = 0;
    record->argumentTotal = 0;
    return record;
}

static __always_inline int isUnwatched(const struct traced_process* record)
{
    return unwatchedProcess != 0 && (record->pid == unwatchedProcess || record->parentPid == unwatchedProcess);
}

// Nanoseconds never reach 2^30; the kernel keeps flags of its own in the bits above.
static __always_inline __s64 nanoseconds(__s64 seconds, __s64 nanos)
{
    return seconds * 1000000000LL + (nanos & 0x3fffffff);
}

static __always_inline void readTimes(struct traced_process* record, struct inode* inode)
{
    if (bpf_core_field_exists(((struct inode___split*)inode)->i_mtime_sec)) {
        struct inode___split* split = (void*)inode;
        record->modifiedNs = nanoseconds(BPF_CORE_READ(split, i_mtime_sec), BPF_CORE_READ(split, i_mtime_nsec));
        record->changedNs = nanoseconds(BPF_CORE_READ(split, i_ctime_sec), BPF_CORE_READ(split, i_ctime_nsec));
    } else if (bpf_core_field_exists(((struct inode___hidden*)inode)->__i_mtime)) {
        struct inode___hidden* hidden = (void*)inode;
        record->modifiedNs = nanoseconds(BPF_CORE_READ(hidden, __i_mtime.tv_sec), BPF_CORE_READ(hidden, __i_mtime.tv_nsec));
        record->changedNs = nanoseconds(BPF_CORE_READ(hidden, __i_ctime.tv_sec), BPF_CORE_READ(hidden, __i_ctime.tv_nsec));
    } else if (bpf_core_field_exists(((struct inode___hidden_ctime*)inode)->__i_ctime)) {
        struct inode___hidden_ctime* mixed = (void*)inode;
        record->modifiedNs = nanoseconds(BPF_CORE_READ(mixed, i_mtime.tv_sec), BPF_CORE_READ(mixed, i_mtime.tv_nsec));
        record->changedNs = nanoseconds(BPF_CORE_READ(mixed, __i_ctime.tv_sec), BPF_CORE_READ(mixed, __i_ctime.tv_nsec));
    } else {
        struct inode___plain* plain = (void*)inode;
        record->modifiedNs = nanoseconds(BPF_CORE_READ(plain, i_mtime.tv_sec), BPF_CORE_READ(plain, i_mtime.tv_nsec));
        record->changedNs = nanoseconds(BPF_CORE_READ(plain, i_ctime.tv_sec), BPF_CORE_READ(plain, i_ctime.tv_nsec));
    }
}

// The file's identity: device, inode, size and times.
static __always_inline void readIdentity(struct traced_process* record, struct file* file)
{
    struct inode* inode = BPF_CORE_READ(file, f_inode);
    record->hasFile = 1;
    record->device = BPF_CORE_READ(inode, i_sb, s_dev);
    record->inode = BPF_CORE_READ(inode, i_ino);
    record->size = BPF_CORE_READ(inode, i_size);
    readTimes(record, inode);
}

// The file's identity, and its path as names from the file up to the root of the process's
// mount tree, crossing mount points on the way.
static __always_inline void readFile(struct traced_process* record, struct file* file)
{
    if (!file) {
        return;
    }
    readIdentity(record, file);

    struct dentry* dentry = BPF_CORE_READ(file, f_path.dentry);
    struct vfsmount* vfsmount = BPF_CORE_READ(file, f_path.mnt);
    struct mount* mount = container_of(vfsmount, struct mount, mnt);
    __u32 length = 0;
    for (int step = 0; step < TRACED_PATH_DEPTH; ++step) {
        struct dentry* parent = BPF_CORE_READ(dentry, d_parent);
        if (dentry == BPF_CORE_READ(vfsmount, mnt_root) || dentry == parent) {
            struct mount* above = BPF_CORE_READ(mount, mnt_parent);
            if (above == mount) {
                record->pathComplete = 1;
                break;
            }
            dentry = BPF_CORE_READ(mount, mnt_mountpoint);
            mount = above;
            vfsmount = &above->mnt;
            continue;
        }
        if (length >= TRACED_PATH_BYTES - TRACED_NAME_BYTES) {
            break;
        }
        const long copied = bpf_probe_read_kernel_str(&record->data[length & (TRACED_PATH_BYTES - 1)],
                                                      TRACED_NAME_BYTES, BPF_CORE_READ(dentry, d_name.name));
        if (copied <= 0) {
            break;
        }
        length += copied;
        dentry = parent;
    }
    record->pathLength = length & (TRACED_PATH_BYTES - 1);
}

static __always_inline void send(struct traced_process* record)
{
    __u64 used = record->pathLength + record->argumentLength;
    if (used > sizeof(record->data)) {
        used = sizeof(record->data);
    }
    if (bpf_ringbuf_output(&records, record, __builtin_offsetof(struct traced_process, data) + used, 0) != 0) {
        __sync_fetch_and_add(&lostRecords, 1);
    }
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(processForked, struct task_struct* parent, struct task_struct* child)
{
    // A new thread, or a kernel thread: no new process of a program.
    if (BPF_CORE_READ(child, pid) != BPF_CORE_READ(child, tgid) || (BPF_CORE_READ(child, flags) & PF_KTHREAD)) {
        return 0;
    }
    struct traced_process* record = begin(tracedFork, child);
    if (!record || isUnwatched(record)) {
        return 0;
    }
    // The child runs its parent's file, whose path the daemon has from the parent's record:
    // only the identity is read here, so a fork costs no walk up the file's path.
    struct file* file = BPF_CORE_READ(child, mm, exe_file);
    if (file) {
        readIdentity(record, file);
    }
    send(record);
    return 0;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(processExeced, struct task_struct* task, int oldPid, struct linux_binprm* program)
{
    struct traced_process* record = begin(tracedExec, task);
    if (!record || isUnwatched(record)) {
        return 0;
    }
    readFile(record, BPF_CORE_READ(program, file));
    record->argumentCount = BPF_CORE_READ(program, argc);
    // The new image's arguments were just copied onto its stack, so they are there to read.
    const unsigned long start = BPF_CORE_READ(task, mm, arg_start);
    const unsigned long end = BPF_CORE_READ(task, mm, arg_end);
    __u64 total = end > start ? end - start : 0;
    const __u64 wanted = (total < TRACED_ARGUMENT_BYTES ? total : TRACED_ARGUMENT_BYTES - 1) &
                         (TRACED_ARGUMENT_BYTES - 1);
    const __u32 at = record->pathLength & (TRACED_PATH_BYTES - 1);
    if (wanted > 0 && bpf_probe_read_user(&record->data[at], wanted, (const void*)start) == 0) {
        record->argumentLength = wanted;
        record->argumentTotal = total;
    }
    send(record);
    return 0;
}

// A process's end is told once it is released (collected by its parent), not where it starts
// to exit: by then its files are closed and the file events they made are queued, so an end is
// never read before the writes that came first.
SEC("tp_btf/sched_process_free")
int BPF_PROG(processReleased, struct task_struct* task)
{
    // The first thread goes last, once every other one has gone: only it ends the process.
    if (BPF_CORE_READ(task, pid) != BPF_CORE_READ(task, tgid) || (BPF_CORE_READ(task, flags) & PF_KTHREAD)) {
        return 0;
    }
    struct traced_process* record = begin(tracedExit, task);
    if (!record || isUnwatched(record)) {
        return 0;
    }
    send(record);
    return 0;
}
