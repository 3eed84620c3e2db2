// The private copy of the update archive that a signed installation applies.
//
// When the installation holds update keys, every byte the run reads from the
// archive after the signature check must be one the signature covered, even
// if update.upq is rewritten in place, truncated, extended or replaced while
// the run goes on. So the archive is read once, front to back, into a copy
// that no other process can reach by name: an unnamed file (O_TMPFILE) in the
// patch directory or, where its file system lacks that, a file created
// exclusively (mode 0600) under an unguessable name and unlinked at once. The
// copy is made in the kernel (copy_file_range), then its bytes are hashed
// once, through a small read-only mapping that moves along it, for the
// archive's identity in the recovery record (size and CRC-64) and the digest
// the signature covers; where the kernel cannot copy between the two files,
// each block is read, hashed and written in one pass instead. After that the
// signature records, the index, the manifest, the entries and the patches are
// all read from the copy.
//
// Cost: free space for one archive's size on the patch directory's file
// system while the run lasts (the copy goes away when the archive reader
// closes it, before the run flushes the installation), a 1 MiB window of
// mapping or buffer, and a write of the archive's bytes into the page cache;
// the original is read once instead of twice (identity, digest) before the
// extraction.
//
// Worker thread only. Each failure is logged once, naming the cause.
#ifndef VLM_UPDATER_ARCHIVE_COPY_H_
#define VLM_UPDATER_ARCHIVE_COPY_H_

#include "updater/formats/upq_signature.h"
#include "updater/update_record.h"

// The copy, its identity and the digest of its bytes. Releases the copy and
// the digest when it goes out of scope.
struct ArchiveCopy {
  ArchiveCopy() = default;
  ArchiveCopy(const ArchiveCopy&) = delete;
  ArchiveCopy& operator=(const ArchiveCopy&) = delete;
  ~ArchiveCopy();

  // Hands the copy's descriptor over (to the archive reader, which closes it
  // once the last entry is read: the copy then goes away).
  int TakeDescriptor() {
    int taken = fd;
    fd = -1;
    return taken;
  }

  int fd = -1;   // the copy, read and write; -1 until made
  ArchiveId id;  // size and (when asked for) CRC-64 of the bytes copied
  // The signed message's digest of the bytes copied; a null context when
  // libcrypto failed, which the verification then reports.
  UpqStreamDigest digest = {};
};

// The largest archive that is copied: past the farthest byte the reader can
// reach (a 32-bit entry offset plus a 31-bit entry length) nothing is of use.
inline constexpr unsigned long long kMaxArchiveCopySize = 0xffffffffull + 0x7fffffffull;

// Copies the archive at `path` into a private file in `dir`: 0;
// kArchiveReadFailed when the archive cannot be opened or read, or is not a
// regular file (a FIFO or a device is never read); kArchiveCopyFailed when
// the copy cannot be created or written (no space, a read-only file system,
// a quota, ...) or the archive is larger than kMaxArchiveCopySize. With
// `identify` the identity gets its CRC-64 (only a normal update needs it).
// On failure *copy holds no descriptor.
[[nodiscard]] int CopyArchive(const char* path, const char* dir, bool identify, ArchiveCopy* copy);

#endif  // VLM_UPDATER_ARCHIVE_COPY_H_
