/*
 * Small steps the save is built on: error codes wrapped into results, a file's identity, size and
 * modification time taken as a stamp and compared, and reads repeated until the buffer is full.
 * The opening and reading steps return 0 or an error code and leave the wrapping to their callers.
 * No state is kept between calls, and handles stay with the caller.
 */
#include "io/file_steps.h"

#include <cerrno>

namespace file_steps {

namespace {

// Reads ask for at most what every system's read takes in one call.
const size_t READ_CHUNK = size_t(1) << 30;
// A read that may be given up is made in pieces this large.
const size_t STOPPABLE_CHUNK = size_t(8) << 20;

}  // namespace

IoStatus status(IoResult result, int error, std::string file) {
  IoStatus s;
  s.result = result;
  s.error = error;
  s.file = std::move(file);
  return s;
}

int kindError(const FileInfo& info) {
  return info.kind == FileInfo::REGULAR  ? 0
         : info.kind == FileInfo::FOLDER ? EISDIR
                                         : IO_NOT_REGULAR;
}

FileStamp stampOf(const FileInfo& info) {
  FileStamp stamp;
  stamp.known = true;
  stamp.device = info.device;
  stamp.file = info.file;
  stamp.size = info.size;
  stamp.modifiedSec = info.modifiedSec;
  stamp.modifiedNsec = info.modifiedNsec;
  return stamp;
}

// Looks at neither known nor changed, so a caller has to test those itself, as takeImage does.
bool sameState(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.file == b.file && a.size == b.size &&
         a.modifiedSec == b.modifiedSec && a.modifiedNsec == b.modifiedNsec;
}

int openRegular(FileSystem* fs, const std::string& name, OpenFile* file, FileInfo* info) {
  int e = fs->open(name, &file->handle);
  if (e != 0) return e;
  // A failure from here on leaves the handle open in *file, whose destructor closes it.
  e = fs->statOpen(file->handle, info);
  return e != 0 ? e : kindError(*info);
}

int readFully(FileSystem* fs, Handle file, uint8_t* data, uint64_t size, uint64_t* got,
              const uint64_t* at, const std::atomic<bool>* stop, ReadWatcher* watcher,
              size_t part) {
  const uint64_t chunk = watcher ? WATCHED_PIECE_BYTES : stop ? STOPPABLE_CHUNK : READ_CHUNK;
  uint64_t done = 0;
  while (done < size) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      *got = done;
      return ECANCELED;
    }
    // With stop and no watcher, 20 MiB is asked for as 8, 8 and 4 MiB if each read comes back
    // full.
    const uint64_t want = size - done < chunk ? size - done : chunk;
    size_t n = 0;
    const size_t asked = static_cast<size_t>(want);
    int e = at ? fs->readAt(file, *at + done, data + done, asked, &n)
               : fs->read(file, data + done, asked, &n);
    // done has not moved, so the same piece is asked for again, after another look at stop.
    if (e == EINTR) continue;
    if (e != 0) {
      *got = done;
      return e;
    }
    // An early end of the file still returns 0, so a caller that needs all the bytes must compare
    // *got with size.
    if (n == 0) break;
    done += n;
    // With *at 4096 and 100 bytes in, the watcher is told 4196.
    if (watcher) watcher->arrived(part, (at ? *at : 0) + done);
  }
  *got = done;
  return 0;
}

}  // namespace file_steps

// The save's entry points call this before they keep fs, which later steps use without a null
// check.
FileSystem* orReal(FileSystem* fs) { return fs ? fs : realFileSystem(); }
