// The reads: only regular files are read (a folder or a device is "cannot
// open", and opening never blocks), to their end, a large one in parts side
// by side.
#include "io/file_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "io/file_steps.h"
#include "platform/spread_thread.h"

using namespace file_steps;

namespace {

const unsigned MAX_READ_THREADS = 8;

// Reads the first size bytes as up to `threads` parts by position, each on
// a thread of its own where one can be started: copying a large file out of
// the system's cache goes faster on several processors than on one. *got
// and the error are those of one read from the start: the bytes up to the
// first part that came short or failed.
int readSideBySide(FileSystem* fs, Handle file, uint8_t* data, uint64_t size, unsigned threads,
                   uint64_t partBytes, const std::atomic<bool>* stop, ReadWatcher* watcher,
                   uint64_t* got) {
  struct Part {
    uint64_t from = 0, length = 0, got = 0;
    int error = 0;
    std::exception_ptr thrown;  // by the watcher (out of memory), for the read's own thread
  };
  Part parts[MAX_READ_THREADS];
  uint64_t count = std::min<uint64_t>({threads, MAX_READ_THREADS, size / partBytes});
  if (count == 0) count = 1;
  // Parts meet where the memory's huge pages do, so that no two threads
  // fault in the same page.
  const uint64_t base = reinterpret_cast<uintptr_t>(data);
  const uint64_t page = std::min<uint64_t>(uint64_t(2) << 20, partBytes);
  auto boundary = [&](uint64_t k) -> uint64_t {
    if (k == 0 || k == count) return k == 0 ? 0 : size;
    const uint64_t at = base + k * (size / count);
    return std::min(size, (at + page - 1) / page * page - base);
  };
  for (uint64_t k = 0; k < count; ++k) {
    parts[k].from = boundary(k);
    parts[k].length = boundary(k + 1) - parts[k].from;
  }
  if (watcher) {
    uint64_t starts[MAX_READ_THREADS];
    for (uint64_t k = 0; k < count; ++k) starts[k] = parts[k].from;
    watcher->reading(data, size, starts, static_cast<size_t>(count));
  }
  auto read = [&](Part* part) {
    try {
      part->error = readFully(fs, file, data + part->from, part->length, &part->got, &part->from,
                              stop, watcher, static_cast<size_t>(part - parts));
    } catch (...) {
      part->thrown = std::current_exception();
    }
  };
  SpreadThread started[MAX_READ_THREADS];
  for (uint64_t k = 1; k < count; ++k) {
    try {
      Part* part = &parts[k];
      started[k] = SpreadThread([&read, part] { read(part); });
    } catch (const std::exception&) {
      read(&parts[k]);  // no thread to be had: read here
    }
  }
  read(&parts[0]);
  for (uint64_t k = 1; k < count; ++k) {
    if (started[k].joinable()) started[k].join();
  }
  for (uint64_t k = 0; k < count; ++k) {
    if (parts[k].thrown) std::rethrow_exception(parts[k].thrown);
  }
  *got = 0;
  for (uint64_t k = 0; k < count; ++k) {
    *got += parts[k].got;
    if (parts[k].error != 0 || parts[k].got < parts[k].length) return parts[k].error;
  }
  return 0;
}

}  // namespace

IoStatus readTextFile(FileSystem* fs, const std::string& name, std::string* text) {
  fs = orReal(fs);
  OpenFile file(fs);
  FileInfo info;
  int e = openRegular(fs, name, &file, &info);
  if (e != 0) return status(IoResult::CANNOT_OPEN, e);
  text->clear();
  // The size is only a hint: the file is read to its end whatever it says.
  // The text is read straight into its place, in as few calls as the
  // system takes, then whatever follows in pieces.
  if (info.size > 0 && info.size < text->max_size()) {
    text->resize(static_cast<size_t>(info.size));
    uint64_t done = 0;
    e = readFully(fs, file.handle, reinterpret_cast<uint8_t*>(&(*text)[0]), info.size, &done);
    if (e != 0) return status(IoResult::CANNOT_OPEN, e);
    text->resize(static_cast<size_t>(done));
    if (done < info.size) return status(IoResult::OK);
  }
  char buf[1 << 16];
  for (;;) {
    size_t n = 0;
    e = fs->read(file.handle, buf, sizeof buf, &n);
    if (e == EINTR) continue;
    if (e != 0) return status(IoResult::CANNOT_OPEN, e);
    if (n == 0) break;
    text->append(buf, n);
  }
  return status(IoResult::OK);
}

IoStatus fileSizeByName(FileSystem* fs, const std::string& name, uint64_t* size) {
  FileInfo info;
  int e = orReal(fs)->stat(name, &info);
  if (e != 0) return status(IoResult::NOT_FOUND, e);
  *size = info.size;
  return status(IoResult::OK);
}

IoStatus readFileToEnd(FileSystem* fs, const std::string& name, std::unique_ptr<uint8_t[]>* data,
                       uint64_t* size, FileStamp* stamp, unsigned threads, uint64_t partBytes,
                       const std::atomic<bool>* stop, ReadWatcher* watcher) {
  fs = orReal(fs);
  OpenFile file(fs);
  FileInfo before;
  int e = openRegular(fs, name, &file, &before);
  if (e != 0) return status(IoResult::CANNOT_OPEN, e);
  // The size was looked up by name; a file that grew since is read whole.
  uint64_t capacity = *size;
  uint64_t done = 0;
  // Read by position once, the rest must be too: where read() would go on
  // from differs between systems.
  if (partBytes == 0) partBytes = 1;
  const bool byPosition = threads > 1 && capacity / 2 >= partBytes;
  if (watcher && !byPosition) {
    const uint64_t start = 0;
    watcher->reading(data->get(), capacity, &start, 1);
  }
  e = byPosition ? readSideBySide(fs, file.handle, data->get(), capacity, threads, partBytes, stop,
                                  watcher, &done)
                 : readFully(fs, file.handle, data->get(), capacity, &done, nullptr, stop, watcher);
  if (e != 0 || done < capacity) return status(IoResult::SHORT, e);
  for (;;) {
    uint8_t more[1 << 16];
    uint64_t n = 0;
    e = readFully(fs, file.handle, more, sizeof more, &n, byPosition ? &done : nullptr, stop);
    if (e != 0) return status(IoResult::SHORT, e);
    if (n == 0) break;
    uint64_t need = done + n;
    if (need > capacity) {
      uint64_t grown = capacity * 2 > need ? capacity * 2 : need;
      std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[grown]);
      if (!bigger) return status(IoResult::NO_MEMORY, ENOMEM);
      if (done) memcpy(bigger.get(), data->get(), done);
      *data = std::move(bigger);
      capacity = grown;
    }
    memcpy(data->get() + done, more, n);
    done = need;
  }
  FileInfo after;
  if ((e = fs->statOpen(file.handle, &after)) != 0) return status(IoResult::CANNOT_OPEN, e);
  *stamp = stampOf(before);
  // Written while read: the content may be neither the old nor the new.
  stamp->changed = done != before.size || !sameState(*stamp, stampOf(after));
  *size = done;
  return status(IoResult::OK);
}

bool stillAsStamped(FileSystem* fs, const std::string& name, const FileStamp& stamp) {
  FileInfo now;
  return stamp.known && !stamp.changed && orReal(fs)->stat(name, &now) == 0 &&
         sameState(stamp, stampOf(now));
}
