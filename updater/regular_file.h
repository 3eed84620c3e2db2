// Opening files that must be regular: the small configuration files of the
// installation (update keys, update policy), read whole, and the update
// archive when it is copied.
//
// Whoever can put a FIFO or a device at such a path must not be able to stall
// the run or make it read without end: the file is opened with O_NONBLOCK
// (an open of a FIFO does not wait for a writer) and used only when fstat on
// the open descriptor says it is a regular file. A symbolic link to a regular
// file is followed and works. Stateless, no locking, no logging: the callers
// log their own line with the errno left here.
#ifndef VLM_UPDATER_REGULAR_FILE_H_
#define VLM_UPDATER_REGULAR_FILE_H_

#include <cstddef>

// Opens `path` for reading (O_RDONLY | O_NONBLOCK | O_CLOEXEC) and checks
// that the descriptor refers to a regular file. Returns the descriptor, or -1
// with errno set: ENOENT when there is no such file (or a dangling link),
// EISDIR for a directory, EINVAL for a FIFO, socket or device (closed again
// at once, never read), or open's or fstat's own errno.
[[nodiscard]] int open_regular_file(const char* path);

// Reads the whole regular file at `path` (as open_regular_file) into a
// malloc'ed buffer with a NUL after the last byte, for text parsers; the
// caller frees *data. 0, or -1 with errno: open_regular_file's, a read
// error's, ENOMEM, or EFBIG when the file holds more than `limit` bytes.
[[nodiscard]] int read_regular_file(const char* path, size_t limit, char** data, size_t* size);

#endif  // VLM_UPDATER_REGULAR_FILE_H_
