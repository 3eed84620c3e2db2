// The update log: lines collect in a temporary file and are copied into the
// destination in one piece at Finish.
#include "updater/log.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>

UpdateLogger& UpdateLogger::GetPrimaryLog() {
  // A function-local static: created once, guarded by the compiler, and
  // destroyed at exit (the destructor finishes the log).
  static UpdateLogger primary;
  return primary;
}

UpdateLogger::~UpdateLogger() { Finish(); }

void UpdateLogger::Init(const char* dir, const char* file) {
  if (stream_) {
    return;
  }
  int length = snprintf(destination_, sizeof(destination_), "%s/%s", dir, file);
  if (length <= 0 || length >= static_cast<int>(sizeof(destination_))) {
    return;
  }
  stream_ = tmpfile();
  // A run logs a few lines per file: whole blocks keep that to one write
  // per 64 KiB.
  if (stream_) {
    setvbuf(stream_, buffer_, _IOFBF, sizeof(buffer_));
  }
}

void UpdateLogger::Printf(const char* format, ...) {
  if (!stream_) {
    return;
  }
  va_list args;
  va_start(args, format);
  vfprintf(stream_, format, args);
  va_end(args);
  fputc('\n', stream_);
}

void UpdateLogger::Finish() {
  if (!stream_) {
    return;
  }
  fflush(stream_);
  rewind(stream_);
  // Never through a link: the log is written in the patch directory itself.
  int fd = open(destination_, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  FILE* destination = fd >= 0 ? fdopen(fd, "wb+") : nullptr;
  if (!destination) {
    if (fd >= 0) {
      close(fd);
    }
    fclose(stream_);
    stream_ = nullptr;
    return;
  }
  // Read back through the descriptor, in blocks as large as the stream's
  // buffer (empty after the flush, so nothing else uses it until fclose);
  // whole blocks pass straight through the destination's stream.
  const int in = fileno(stream_);
  for (;;) {
    ssize_t read = ::read(in, buffer_, sizeof(buffer_));
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read <= 0) {
      break;  // the end, or an error: what was copied stays
    }
    if (fwrite(buffer_, 1, static_cast<size_t>(read), destination) != static_cast<size_t>(read)) {
      break;
    }
  }
  fclose(destination);
  fclose(stream_);
  stream_ = nullptr;
}
