// Constants of the solid group, the entry that carries many new files as one
// zstd frame decoded against old files of the installation. The format in
// prose: docs/group-format.md. These limits are the one source for both
// sides: the updater refuses a group beyond them, and `upq --make-group`
// (which make-update calls) never writes one; `upq --limits` reports them.
//
// All integers are big-endian. Header: magic, member count, reference count;
// then the members (path, size, mode), then the references (a path, or the
// index of the member whose old version it is; size), then the CRC-32 of the
// references' bytes in order; then one zstd frame whose content is the
// members' bytes back to back, compressed with the references' bytes, in
// order, as its prefix.
#ifndef VLM_UPDATER_FORMATS_GROUP_FORMAT_H_
#define VLM_UPDATER_FORMATS_GROUP_FORMAT_H_

#include <cstddef>
#include <cstdint>

inline constexpr char kGroupMagic[] = "VLMGRP01";  // 8 bytes, no terminator on disk
inline constexpr size_t kGroupMagicLength = 8;
inline constexpr size_t kGroupHeaderSize = 16;  // magic and the two counts

// The manifest feature an archive with groups states on its "needs" line.
inline constexpr char kGroupFeature[] = "group";

// The updater holds every reference of a group in memory at once, so their
// sizes together are bounded.
inline constexpr uint64_t kMaxGroupReferenceBytes = 64ull << 20;
// The frame's window, and so the decoder's history buffer, is at most
// 1 << kMaxGroupWindowLog bytes (and never more than the group's content).
// With the references this bounds the decoder's memory to 192 MiB.
inline constexpr int kMaxGroupWindowLog = 27;
inline constexpr uint32_t kMaxGroupReferences = 65536;
inline constexpr uint32_t kMaxGroupMembers = 65536;
// Paths as the manifest carries them: shorter than kMaxPath.
inline constexpr uint32_t kMaxGroupPathLength = 1023;
// Mode bits a member may carry.
inline constexpr uint32_t kGroupModeMask = 07777;

#endif  // VLM_UPDATER_FORMATS_GROUP_FORMAT_H_
