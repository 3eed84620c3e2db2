// Power loss for tests of code that changes files (docs/power-loss-model.md).
//
// A run under the fault seam (fault.h) journals each flush it makes: what a
// fsync or fdatasync of a file, a fsync of a directory or a syncfs made
// durable below a chosen root is written to a journal directory, starting
// from a capture of the whole tree taken before the run. After the run has
// been ended (CrashNth), ApplyPowerLoss turns the tree left on disk into
// what the file system could hold after a power loss at that moment:
//
//   - every directory holds the entries it had at its last flush (a fsync
//     of it or a syncfs), or before the run when it was never flushed;
//     a directory created since is empty unless it was flushed itself;
//   - every file holds the data it had at its last flush; a file written
//     since then, or created and never flushed, is empty or zero-filled to
//     its size (a rename over another file saves nothing);
//   - modes are those of the last flush of the file (fsync, syncfs) or, for
//     a file never flushed, those it has at the end.
//
// Directories and files are rebuilt in place: a directory that still exists
// keeps its inode (the installation's identity is recorded by the updater),
// files are written afresh, hard links among them kept.
//
// The journal writer (JournalFlush) uses plain system calls, never the
// wrapped ones, so journaling counts no call and cannot fail a run. Test
// code only; single-threaded use (one flush at a time).
#ifndef VLM_UPDATER_TESTING_POWER_LOSS_H_
#define VLM_UPDATER_TESTING_POWER_LOSS_H_

#include <string>

namespace vlm_power_loss {

enum class Flush { kFile, kFileData, kDirectory, kFileSystem };

// Starts a journal in the empty directory `journal` with a capture of the
// whole tree below `root` (the state on disk before the run). False on an
// I/O error.
bool BeginJournal(const std::string& root, const std::string& journal);

// Records what a successful flush of `fd` made durable (called by the seam
// after the flush). A flushed file outside the tree is recorded all the
// same and never looked up.
void JournalFlush(const char* root, const char* journal, int fd, Flush flush);

// Number of flushes journaled after the first capture.
int JournaledFlushes(const std::string& journal);

// Rebuilds the tree below `root` as a power loss now would leave it, from
// the journal. Unflushed file data becomes zeros of the file's size when
// `zero_fill`, else nothing. False (with a reason in *error) when the
// journal cannot be read or the tree cannot be rebuilt.
bool ApplyPowerLoss(const std::string& root, const std::string& journal, bool zero_fill,
                    std::string* error);

}  // namespace vlm_power_loss

#endif  // VLM_UPDATER_TESTING_POWER_LOSS_H_
