// Which filesystems the real feed marks when it is given no mount path: every local,
// non-pseudo filesystem of the machine, once each (a filesystem mark covers every mount of
// it, bind mounts included).
//
// Left out: pseudo filesystems (proc, sysfs, cgroup, ...), the one holding the driver's
// sockets, network and FUSE filesystems (a permission question on them could wait on a
// server or on a user-space daemon that is itself being asked about), and any filesystem on
// which the kernel refuses the mark the feed needs (probed with a throwaway group, so one
// such mount never stops the feed from starting on the others).
//
// Threads: any; it reads /proc/self/mountinfo each call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gardelin::driver::kernel {

// A mount as /proc/self/mountinfo lists it.
struct MountEntry {
    std::string id;          // the mount's id, and its parent's
    std::string parentId;
    std::string device;      // "major:minor"
    std::string mountPoint;  // unescaped
    std::string type;
    std::string root;        // the directory of its filesystem mounted there ("/": all of it)
};

// The mount table's entries in order; a line that cannot be read is skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// True for filesystem types reached over a network or served by a user-space daemon.
bool IsRemoteOrFuseFilesystem(std::string_view type);

enum class MarkUse {
    Permission,  // execs and opens held for a verdict (a content-class group)
    Changes,     // file changes reported with directory entries (a notification group)
};

// Why a mark named `path` would mark more than the path: a filesystem mark covers the whole
// filesystem, so a path that is not the point where a whole filesystem is mounted (a
// directory inside a mount, or a bind mount of one of its directories) would watch every
// other directory of that filesystem too. Empty when `path` is the mount point of a whole
// filesystem (the last mounted there, as a lookup sees it); otherwise a text naming what would
// be marked. The path is taken as the kernel resolves it (links followed).
std::string MarkPathRefusal(const std::string& path, std::string_view mountTable);

// One mount point per local, non-pseudo filesystem that accepts the mark `use` needs; each
// filesystem left out is described in *skipped ("<path> (<type>, <reason>)") when given.
std::vector<std::string> DefaultMarkPaths(MarkUse use, std::vector<std::string>* skipped);

}  // namespace gardelin::driver::kernel
