// The update run: normal and staged updates, the replace request, and the
// final status.
#include "updater/update_worker.h"

#include <errno.h>
#include <fcntl.h>
#include <lzma.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "updater/actions/manifest.h"
#include "updater/archive_copy.h"
#include "updater/formats/upq.h"
#include "updater/fs.h"
#include "updater/log.h"
#include "updater/policy_check.h"
#include "updater/progress.h"
#include "updater/regular_file.h"
#include "updater/replace_request.h"
#include "updater/result.h"
#include "updater/signature_check.h"
#include "updater/state.h"
#include "updater/update_record.h"

namespace {

// Formats a path into a kMaxPath buffer; false when it had to be cut. A cut
// path names some other file, so callers that remove or move must not use it.
bool FormatPath(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool FormatPath(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, kMaxPath, format, args);
  va_end(args);
  return length >= 0 && length < kMaxPath;
}

// Size and CRC-64 of the archive: what the recovery record names it by. An
// archive that cannot be read gets the null identity (the reader reports).
ArchiveId IdentifyArchive(const char* path) {
  ArchiveId id;
  int fd = open_regular_file(path);  // a FIFO or device is not read for ever
  if (fd < 0) {
    return id;
  }
  constexpr size_t kBlockSize = 1 << 20;
  uint8_t* block = static_cast<uint8_t*>(malloc(kBlockSize));
  while (block) {
    ssize_t got = read(fd, block, kBlockSize);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      if (got < 0) {
        id = ArchiveId();
      }
      break;
    }
    id.size += static_cast<uint64_t>(got);
    id.crc64 = lzma_crc64(block, static_cast<size_t>(got), id.crc64);
  }
  free(block);
  close(fd);
  return id;
}

// Flushes the file system that holds `dir`: 0 or kFlushFailed.
int FlushFileSystem(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int rv = fd >= 0 && syncfs(fd) == 0 ? 0 : kFlushFailed;
  if (rv) {
    LOG("FlushFileSystem: flushing failed: %s, err: %d", dir, errno);
  }
  if (fd >= 0) {
    close(fd);
  }
  return rv;
}

// Removes "<working dir>/updating". Leftover scratch files change nothing;
// the next run clears them.
void RemoveScratchDir() {
  char scratch[kMaxPath];
  if (FormatPath(scratch, "%s/updating", gWorkingDir)) {
    (void)ensure_remove_recursive(scratch);
  }
}

}  // namespace

int DoUpdate(UpdateRecord* record) {
  char archive[kMaxPath];
  FormatPath(archive, "%s/update.upq", gPatchDir);
  // An installation with update keys reads the archive once, into a private
  // copy that everything after the signature check reads; that pass also
  // yields the identity. A copy that cannot be made is reported after the
  // repair (which then gets the identity from a plain read).
  ArchiveCopy copy;
  int copy_rv = UpdateKeysPresent() ? CopyArchive(archive, gPatchDir, !gStagedUpdate, &copy) : 0;
  // Only a normal update records and compares the archive's identity: a
  // staged one need not read the whole archive an extra time for it.
  ArchiveId archive_id;
  if (!gStagedUpdate) {
    archive_id = copy.fd >= 0 ? copy.id : IdentifyArchive(archive);
  }

  // An interrupted normal update is repaired before anything else reads or
  // copies the installation. A record that says this archive is applied
  // stays until the final status is written (UpdateWorker).
  bool already_applied = false;
  int rv = record->Repair(archive_id, &already_applied);
  if (rv) {
    return rv;
  }
  if (already_applied && !gStagedUpdate) {
    LOG("DoUpdate: the interrupted run had applied this update completely");
    RemoveScratchDir();  // the interrupted run's
    return 0;
  }
  if (gStopSignal) {
    LOG("DoUpdate: stopped by signal %d", static_cast<int>(gStopSignal));
    return kStoppedBySignal;
  }

  if (copy_rv) {
    return copy_rv;
  }
  // The repair may have put back a key file that was missing before it.
  if (copy.fd < 0 && UpdateKeysPresent()) {
    rv = CopyArchive(archive, gPatchDir, !gStagedUpdate, &copy);
    if (rv) {
      return rv;
    }
    if (!gStagedUpdate) {
      archive_id = copy.id;
    }
  }

  const bool copied = copy.fd >= 0;
  rv = copied ? gArchiveReader.OpenDescriptor(copy.TakeDescriptor(), archive)
              : gArchiveReader.Open(archive);
  if (rv) {
    return rv;
  }
  if (!gStagedUpdate) {
    record->SetArchive(archive_id);
  }

  // After the lock and the repair, before the staged copy and the manifest:
  // a refused archive changes nothing.
  rv = CheckUpdateSignature(copied ? &copy.digest : nullptr);
  if (rv == 0) {
    // After the repair and the "already applied" answer above, so that a
    // rerun after a crash is never refused as a repeat of its own update.
    rv = CheckUpdatePolicy();
  }
  if (rv) {
    gArchiveReader.Close();
    return rv;
  }

  if (gStagedUpdate) {
    // The staged copy leaves out a previous staged copy and the update
    // download directory of the installation.
    char skip_list[2][kMaxPath];
    FormatPath(skip_list[0], "%s/%s", gInstallDir, "updated");
    FormatPath(skip_list[1], "%s/%s", gInstallDir, "updates/0");
    rv = ensure_copy_recursive(gInstallDir, gWorkingDir, skip_list);
    if (rv) {
      return rv;  // the worker removes the whole working directory
    }
  }

  rv = ApplyManifest(gStagedUpdate ? nullptr : record);
  gArchiveReader.Close();
  // "applied" promises a staged copy that is on disk.
  if (rv == 0 && gStagedUpdate) {
    rv = FlushFileSystem(gWorkingDir);
  }

  RemoveScratchDir();
  return rv;
}

void UpdateWorker() {
  // The run's recovery record: made here, passed along, and released only
  // once the final status is on disk.
  UpdateRecord record(gInstallDir);
  int rv = gReplaceRequest ? DoReplaceRequest() : DoUpdate(&record);
  // The one place that decides the exit code.
  gUpdateSucceeded = rv == 0;

  char status[64];
  if (rv == 0) {
    LOG("succeeded");
    // Until the success is written down (and its directory flushed), the
    // committed record tells a later run that this archive is applied.
    if (SetUpdateStatus(gStagedUpdate ? "applied\n" : "succeeded\n")) {
      if (record.phase() == UpdateRecord::Phase::kEnded) {
        record.Release();
      }
      if (gReplaceRequest) {
        ReleaseSwapMarker();
      }
    }
  } else if (gStagedUpdate || gReplaceRequest) {
    // The failure code is what the caller needs; a working directory that
    // cannot be removed is removed again by the next staged update.
    (void)ensure_remove_recursive(gWorkingDir);
    if (gReplaceRequest) {
      SetUpdateStatus("pending");
    } else {
      snprintf(status, sizeof(status), "failed: %d\n", rv);
      SetUpdateStatus(status);
    }
  } else {
    LOG("failed: %d", rv);
    snprintf(status, sizeof(status), "failed: %d\n", rv);
    SetUpdateStatus(status);
  }

  LOG("calling QuitProgressUI");
  QuitProgressUI();
}
