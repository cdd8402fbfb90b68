// The execs of the machine that no fanotify mark of the driver held, for the exec coverage of
// the real feed (LinuxExecCoverage): one record for each, taken as the exec completes
// (sched_process_exec), in the process that made it.
//
// A mark holds an exec only where the driver marked: the filesystems of its mark paths, and
// the filesystems mounted later beneath them (or, with no mark path given, anywhere), which
// it marks once it has read of them. What no mark held is told here:
// - START: an exec whose file (the one that runs: a script's interpreter or a binary format's
//   handler, else the image) no mark covered (flag FINAL_HELD clear), or that an interpreter
//   or handler ran (flag INTERPRETED: the kernel looked its image up as `filename`, a path as
//   the process gave it, and ran another file, so the image itself may have been held or not).
//   The driver reports the start to the agent (every start on the machine is known), unless
//   it asked about that exec's image already, and ends the process when the agent says it
//   must not run, else continues it. Flag HELD: the process is stopped before its first instruction (hold_start)
//   until the driver continues or ends it. Flag WINDOW: the marks are meant to cover the file that runs and did not
//   yet: a memfd (the kernel's memory filesystem takes no filesystem mark), or a filesystem
//   the driver has not marked yet (every local filesystem of a `coverable` type when
//   `cover_all` is set, else one mounted beneath a mount of a marked filesystem, in any mount
//   namespace). The driver marks it then.
// - EXECUTED: an exec of a process the driver awaits (an exec a mark held, which the driver
//   allowed) has completed: the files it opened are loaded, and the driver lets them go.
// - NAMESPACE: the first exec seen in a mount namespace (again at the next exec when its
//   record was dropped): the driver watches the namespace's mount table from then on, so
//   what is mounted there is marked as it appears.
// Whether a mark covers a file is read from the kernel's own masks (superblock, mount,
// inode), so no state of the driver can fall behind a filesystem that went and came back. An
// overlay file counts as covered when its real file is: the kernel opens the real file for
// the exec, and a mark on the real file's filesystem holds that open.
//
// - ARGUMENTS (a ring buffer of their own, `exec_arguments`): every exec in scope, held by a
//   mark or not, with the argument area of its new image as the exec completes: the
//   arguments the program was given, whatever /proc shows later (a short program has gone by
//   then, and a process may rewrite its own). Bounded: the first ARGS_ROOM - 1 bytes, flag
//   ARGS_CUT when the area was longer, `total` its whole length. A full buffer drops the
//   record and counts it in `arguments_dropped`.
//
// The driver's own process and the connected agent's are left alone, and so is every process
// outside `scope_cgroup` when one is set (tests scope the program to their own processes).
// A full ring buffer drops the record and counts it in `dropped`.
//
// Wake-ups: a START or NAMESPACE record wakes the driver's reader at once (a start is held
// until it is read). An EXECUTED or ARGUMENTS record nobody waits on wakes it too, unless the
// reader is `gathering` (records keep coming, and it reads them all at the end of a short
// pause): a storm of execs then costs one wake a pause rather than one an exec.
#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

#define GARDELIN_FS_OPEN_EXEC_PERM 0x00040000
#define GARDELIN_SB_NOUSER (1UL << 31)
#define GARDELIN_TMPFS_MAGIC 0x01021994
#define GARDELIN_OVERLAY_MAGIC 0x794c7630
#define GARDELIN_MAX_ANCESTORS 32
#define GARDELIN_EEXIST 17

#define RECORD_START 1
#define RECORD_NAMESPACE 2
#define RECORD_EXECUTED 3

#define START_WINDOW 1
#define START_FINAL_HELD 2
#define START_INTERPRETED 4
#define START_HELD 8

#define GARDELIN_SIGCONT 18
#define GARDELIN_SIGSTOP 19

#define FILENAME_ROOM 256

// The layout LinuxExecCoverage decodes.
struct gardelin_exec_record {
    __u32 kind;
    __u32 pid;           // the process (thread group)
    __u64 start_time;    // its start, in nanoseconds since boot (task_struct.start_boottime)
    __u64 mount_ns;      // its mount namespace's id (unique while the machine runs)
    __u64 inode;         // START: the file that runs
    __u32 device;        // START: its device, in the kernel's encoding (major << 20 | minor)
    __u32 flags;         // START_*
    __u32 parent;        // START: the process's parent
    __u32 user;          // START: its real user
    char filename[FILENAME_ROOM];  // START: the path the exec was asked for, NUL-terminated
};

// Set before the program loads.
const volatile __u64 scope_cgroup = 0;  // 0: every process
const volatile __u32 scope_level = 0;
const volatile __u32 driver_pid = 0;
const volatile __u32 hold_starts = 1;  // 0: starts are told, never held (a feed that only reports)
// Changed while it runs.
volatile __u32 agent_pid;
volatile __u32 cover_all;
volatile __u64 dropped;
volatile __u32 gathering;  // set by the reader for its pauses

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 20);
} records SEC(".maps");

// Filesystems left unmarked on purpose, by device (the kernel's encoding).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, __u32);
    __type(value, __u8);
} unmarked SEC(".maps");

// Filesystem types (magic numbers) whose local filesystems the marks cover.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 64);
    __type(key, __u64);
    __type(value, __u8);
} coverable SEC(".maps");

// Mount namespaces told already (by id); the oldest are forgotten first.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 4096);
    __type(key, __u64);
    __type(value, __u8);
} namespaces SEC(".maps");

// The wake-up of a record the reader takes at the end of its pause anyway. Any other is
// forced: a record left unread without a wake-up keeps the ring's own rule from waking.
static __always_inline __u64 quiet_wakeup(void) {
    return gathering ? BPF_RB_NO_WAKEUP : BPF_RB_FORCE_WAKEUP;
}
#define URGENT_WAKEUP BPF_RB_FORCE_WAKEUP

static __always_inline int in_scope(__u32 process) {
    if (process == driver_pid || (agent_pid != 0 && process == agent_pid)) return 0;
    if (scope_cgroup == 0) return 1;
    return bpf_get_current_ancestor_cgroup_id(scope_level) == scope_cgroup;
}

static __always_inline int sb_marked(struct super_block* sb) {
    return (BPF_CORE_READ(sb, s_fsnotify_mask) & GARDELIN_FS_OPEN_EXEC_PERM) != 0;
}

static __always_inline int inode_marked(struct inode* inode) {
    return sb_marked(BPF_CORE_READ(inode, i_sb)) ||
           (BPF_CORE_READ(inode, i_fsnotify_mask) & GARDELIN_FS_OPEN_EXEC_PERM) != 0;
}

// The real inode of an overlay inode (its upper one, else its first lower one); any other
// inode is its own.
static __always_inline struct inode* real_inode(struct inode* inode) {
    struct super_block* sb = BPF_CORE_READ(inode, i_sb);
    if (BPF_CORE_READ(sb, s_magic) != GARDELIN_OVERLAY_MAGIC) return inode;
    struct ovl_inode* overlay = container_of(inode, struct ovl_inode, vfs_inode);
    struct dentry* upper = BPF_CORE_READ(overlay, __upperdentry);
    if (upper) return BPF_CORE_READ(upper, d_inode);
    struct ovl_entry* entry = BPF_CORE_READ(overlay, oe);
    if (!entry || BPF_CORE_READ(entry, __numlower) == 0) return inode;
    struct dentry* lower = BPF_CORE_READ(entry, __lowerstack[0].dentry);
    return lower ? BPF_CORE_READ(lower, d_inode) : inode;
}

// Whether the marks are meant to cover an exec of `inode` (a real inode) reached through
// `mount`.
static __always_inline int meant_to_be_marked(struct mount* mount, struct inode* inode) {
    struct super_block* sb = BPF_CORE_READ(inode, i_sb);
    const __u64 magic = BPF_CORE_READ(sb, s_magic);
    if ((BPF_CORE_READ(sb, s_flags) & GARDELIN_SB_NOUSER) && magic == GARDELIN_TMPFS_MAGIC) return 1;
    const __u32 device = BPF_CORE_READ(sb, s_dev);
    if (bpf_map_lookup_elem(&unmarked, &device)) return 0;
    if (!bpf_map_lookup_elem(&coverable, &magic)) return 0;
    if (cover_all) return 1;
    // Beneath a mount of a marked filesystem, in whichever mount namespace.
    for (int i = 0; i < GARDELIN_MAX_ANCESTORS; ++i) {
        struct mount* parent = BPF_CORE_READ(mount, mnt_parent);
        if (!parent || parent == mount) return 0;
        if (sb_marked(BPF_CORE_READ(parent, mnt.mnt_sb))) return 1;
        mount = parent;
    }
    return 0;
}

static __always_inline struct gardelin_exec_record* reserve(__u32 kind, __u32 process, struct task_struct* task,
                                                           __u64 mount_ns) {
    struct gardelin_exec_record* record = bpf_ringbuf_reserve(&records, sizeof(*record), 0);
    if (!record) {
        __sync_fetch_and_add(&dropped, 1);
        return 0;
    }
    record->kind = kind;
    record->pid = process;
    record->start_time = BPF_CORE_READ(task, group_leader, start_boottime);
    record->mount_ns = mount_ns;
    record->inode = 0;
    record->device = 0;
    record->flags = 0;
    record->parent = BPF_CORE_READ(task, real_parent, tgid);
    record->user = (__u32)bpf_get_current_uid_gid();
    record->filename[0] = 0;
    return record;
}

// Starts held until the driver's verdict, by process: stopped in the exec, before the
// program's first instruction, and continued (or ended) by the driver alone. `broken` counts
// the continues others sent meanwhile (each answered by another stop).
struct gardelin_hold {
    __u64 start_time;
    __u32 broken;
    __u32 reserved;
};
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 16384);
    __type(key, __u32);
    __type(value, struct gardelin_hold);
} held SEC(".maps");

extern int bpf_send_signal_task(struct task_struct* task, int sig, enum pid_type type, __u64 value) __ksym __weak;

// Holds the current process (a start the driver must judge) and says so in its record: the
// stop is taken before the exec returns to the program, so none of its code runs until the
// driver continues it. A start the kernel would not stop is told as not held.
static __always_inline void hold_start(__u32 process, struct gardelin_exec_record* record) {
    struct gardelin_hold hold = {.start_time = record->start_time};
    if (bpf_map_update_elem(&held, &process, &hold, BPF_ANY) != 0) return;
    if (bpf_send_signal(GARDELIN_SIGSTOP) != 0) {
        bpf_map_delete_elem(&held, &process);
        return;
    }
    record->flags |= START_HELD;
}

// A continue sent to a held start by anyone but the driver (its parent, say) is answered by
// another stop, and counted: the driver then knows the hold may have been broken.
SEC("tp_btf/signal_generate")
int BPF_PROG(gardelin_hold_guard, int sig, struct kernel_siginfo* info, struct task_struct* task, int group,
             int result) {
    if (sig != GARDELIN_SIGCONT) return 0;
    const __u32 target = BPF_CORE_READ(task, tgid);
    struct gardelin_hold* hold = bpf_map_lookup_elem(&held, &target);
    if (!hold) return 0;
    if ((__u32)(bpf_get_current_pid_tgid() >> 32) == driver_pid) return 0;
    __sync_fetch_and_add(&hold->broken, 1);
    if (bpf_send_signal_task) bpf_send_signal_task(task, GARDELIN_SIGSTOP, PIDTYPE_TGID, 0);
    return 0;
}

// Processes whose allowed exec the driver awaits (keeping its files from writers until then).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 16384);
    __type(key, __u32);
    __type(value, __u8);
} awaited SEC(".maps");

// Tells the driver an awaited exec completed, whatever process made it.
static __always_inline void tell_executed(__u32 process, struct task_struct* task) {
    if (!bpf_map_lookup_elem(&awaited, &process)) return;
    bpf_map_delete_elem(&awaited, &process);
    struct gardelin_exec_record* record = reserve(RECORD_EXECUTED, process, task, 0);
    if (record) bpf_ringbuf_submit(record, quiet_wakeup());
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(gardelin_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
    const __u32 process = (__u32)(bpf_get_current_pid_tgid() >> 32);
    tell_executed(process, task);
    if (!in_scope(process)) return 0;
    // The namespace's id, which no later namespace takes (an inode number is taken again).
    const __u64 mount_ns = bpf_core_field_exists(struct ns_common, ns_id) ? BPF_CORE_READ(task, nsproxy, mnt_ns, ns.ns_id)
                                                                          : BPF_CORE_READ(task, nsproxy, mnt_ns, ns.inum);
    const __u8 one = 1;
    // Told at its first exec, and only then: a record the full ring buffer refused is told
    // again at the next exec (the namespace is forgotten), and a table that cannot take the
    // namespace tells it at every exec rather than never.
    const long added = bpf_map_update_elem(&namespaces, &mount_ns, &one, BPF_NOEXIST);
    if (added != -GARDELIN_EEXIST) {
        struct gardelin_exec_record* told = reserve(RECORD_NAMESPACE, process, task, mount_ns);
        if (told)
            bpf_ringbuf_submit(told, URGENT_WAKEUP);
        else if (added == 0)
            bpf_map_delete_elem(&namespaces, &mount_ns);
    }

    struct file* file = BPF_CORE_READ(bprm, file);
    struct inode* inode = BPF_CORE_READ(file, f_inode);
    struct vfsmount* vfs = BPF_CORE_READ(file, f_path.mnt);
    struct mount* mount = container_of(vfs, struct mount, mnt);
    struct inode* real = real_inode(inode);
    const int held = inode_marked(inode) ||
                     (BPF_CORE_READ(mount, mnt_fsnotify_mask) & GARDELIN_FS_OPEN_EXEC_PERM) != 0 ||
                     (real != inode && inode_marked(real));
    // An interpreter or a handler changed what the kernel runs (the image's path stays the
    // exec's filename).
    const int interpreted = BPF_CORE_READ(bprm, interp) != BPF_CORE_READ(bprm, filename);
    if (held && !interpreted) return 0;

    struct gardelin_exec_record* record = reserve(RECORD_START, process, task, mount_ns);
    if (!record) return 0;
    record->inode = BPF_CORE_READ(real, i_ino);
    record->device = BPF_CORE_READ(real, i_sb, s_dev);
    if (held) record->flags |= START_FINAL_HELD;
    if (interpreted) record->flags |= START_INTERPRETED;
    if (!held && meant_to_be_marked(mount, real)) record->flags |= START_WINDOW;
    bpf_probe_read_kernel_str(record->filename, sizeof(record->filename), BPF_CORE_READ(bprm, filename));
    if (hold_starts) hold_start(process, record);
    bpf_ringbuf_submit(record, URGENT_WAKEUP);
    return 0;
}

// ---- The arguments of every exec in scope -------------------------------------------------

#define RECORD_ARGUMENTS 16
#define ARGS_CUT 1
#define ARGS_ROOM 4096

// The layout LinuxExecCoverage decodes (ParseArgumentsRecord); `args` holds `length` bytes.
struct gardelin_args_record {
    __u32 kind;          // RECORD_ARGUMENTS
    __u32 pid;           // the process (thread group)
    __u64 start_time;    // its start, in nanoseconds since boot (task_struct.start_boottime)
    __u64 exec_time;     // the exec's completion, in nanoseconds since boot
    __u32 parent;        // the process's parent
    __u32 flags;         // ARGS_*
    __u32 total;         // the length of the whole argument area, in bytes
    __u32 length;        // the bytes of it in `args`
    char filename[FILENAME_ROOM];  // the path the exec was asked for, NUL-terminated
    char args[ARGS_ROOM];          // the arguments, each ended by a NUL
};

volatile __u64 arguments_dropped;

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4 << 20);
} exec_arguments SEC(".maps");

// Where a record is put together before it goes out with only the bytes it holds.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct gardelin_args_record);
} arguments_scratch SEC(".maps");

SEC("tp_btf/sched_process_exec")
int BPF_PROG(gardelin_exec_arguments, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
    const __u32 process = (__u32)(bpf_get_current_pid_tgid() >> 32);
    if (!in_scope(process)) return 0;
    const __u32 zero = 0;
    struct gardelin_args_record* record = bpf_map_lookup_elem(&arguments_scratch, &zero);
    if (!record) return 0;
    record->kind = RECORD_ARGUMENTS;
    record->pid = process;
    record->start_time = BPF_CORE_READ(task, group_leader, start_boottime);
    record->exec_time = bpf_ktime_get_boot_ns();
    record->parent = BPF_CORE_READ(task, real_parent, tgid);
    record->flags = 0;
    record->filename[0] = 0;
    bpf_probe_read_kernel_str(record->filename, sizeof(record->filename), BPF_CORE_READ(bprm, filename));
    // The new image's argument area, set up by the exec in its own stack a moment ago.
    struct mm_struct* mm = BPF_CORE_READ(task, mm);
    const __u64 start = BPF_CORE_READ(mm, arg_start);
    const __u64 end = BPF_CORE_READ(mm, arg_end);
    const __u64 total = end > start ? end - start : 0;
    __u32 length = total > ARGS_ROOM - 1 ? ARGS_ROOM - 1 : (__u32)total;
    length &= ARGS_ROOM - 1;
    record->total = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : (__u32)total;
    if (total > length) record->flags |= ARGS_CUT;
    if (length > 0 && bpf_probe_read_user(record->args, length, (const void*)start) != 0) {
        length = 0;  // nothing known of them: the driver tells nothing
        record->flags |= ARGS_CUT;
    }
    record->length = length;
    const __u64 size = __builtin_offsetof(struct gardelin_args_record, args) + (length & (ARGS_ROOM - 1));
    if (bpf_ringbuf_output(&exec_arguments, record, size, quiet_wakeup()) != 0)
        __sync_fetch_and_add(&arguments_dropped, 1);
    return 0;
}
