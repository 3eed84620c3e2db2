// Constants of the solid group, the entry that carries many new files as one
// compressed stream decoded against old files of the installation, in two
// formats: "VLMGRP01" (a zstd frame) and "VLMGRP02" (a column-oriented header
// and a raw LZMA2 stream). The formats in prose: docs/group-format.md. These
// limits are the one source for both sides: the updater refuses a group
// beyond them, and `upq --make-group` (which make-update calls) never writes
// one; `upq --limits` reports them.
//
// VLMGRP01: all integers are big-endian. Header: magic, member count,
// reference count; then the members (path, size, mode), then the references
// (a path, or the index of the member whose old version it is; size), then
// the CRC-32 of the references' bytes in order; then one zstd frame whose
// content is the members' bytes back to back, compressed with the references'
// bytes, in order, as its prefix.
//
// VLMGRP02: counts and sizes as variable-length integers, the header's fields
// column by column (the counts, the dictionary size, the paths' layout, all
// member paths, then their sizes, then their modes, then the references), the
// references' CRC-32 and the members'; then one raw LZMA2 stream whose preset
// dictionary is the references' bytes, in order.
#ifndef VLM_UPDATER_FORMATS_GROUP_FORMAT_H_
#define VLM_UPDATER_FORMATS_GROUP_FORMAT_H_

#include <cstddef>
#include <cstdint>

inline constexpr char kGroupMagic[] = "VLMGRP01";  // 8 bytes, no terminator on disk
inline constexpr size_t kGroupMagicLength = 8;
inline constexpr size_t kGroupHeaderSize = 16;  // magic and the two counts
inline constexpr char kGroup2Magic[] = "VLMGRP02";

// The manifest feature an archive with groups states on its "needs" line.
inline constexpr char kGroupFeature[] = "group";
// The feature of an archive with VLMGRP02 groups: an updater that reads only
// VLMGRP01 must refuse such an archive before anything changes.
inline constexpr char kGroup2Feature[] = "group2";

// The updater holds every reference of a group in memory at once, so their
// sizes together are bounded.
inline constexpr uint64_t kMaxGroupReferenceBytes = 64ull << 20;
// The frame's window, and so the decoder's history buffer, is at most
// 1 << kMaxGroupWindowLog bytes (and never more than the group's content).
// With the references this bounds the decoder's memory to 192 MiB.
inline constexpr int kMaxGroupWindowLog = 27;
// The LZMA2 decoder's dictionary holds the references and the content
// decoded so far, up to the dictionary size the header states: at most
// this. With the references this bounds the decoder's memory as the zstd
// window does.
inline constexpr uint64_t kMaxGroup2DictionaryBytes = 1ull << kMaxGroupWindowLog;
// How VLMGRP02 codes a column of paths: each path front-coded against the
// one before it, or all their directories, then all their names, each
// front-coded so (which codes many files in few directories smaller).
inline constexpr uint64_t kGroupPathsWhole = 0;
inline constexpr uint64_t kGroupPathsSplit = 1;
// LZMA2 cannot use a dictionary smaller than this.
inline constexpr uint64_t kMinGroup2DictionaryBytes = 4096;
inline constexpr uint32_t kMaxGroupReferences = 65536;
inline constexpr uint32_t kMaxGroupMembers = 65536;
// Paths as the manifest carries them: shorter than kMaxPath.
inline constexpr uint32_t kMaxGroupPathLength = 1023;
// Mode bits a member may carry.
inline constexpr uint32_t kGroupModeMask = 07777;

#endif  // VLM_UPDATER_FORMATS_GROUP_FORMAT_H_
