/*
 * Holds one file's bytes in memory between a load and a save. load() looks up the size, fills a
 * local buffer and only then takes it over with its stamp; assign() fills the same members from
 * memory. save() passes that stamp on, so that a file changed meanwhile is not overwritten, and
 * either commits what prepareSave() wrote ahead or writes everything itself.
 */
#include "image/binary_file.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "platform/process.h"
#include "platform/usable_cores.h"

namespace {

// An empty image still gets a buffer, so data() is never null after a load.
std::unique_ptr<uint8_t[]> allocate(uint64_t size) {
  // Where size_t has 32 bits, a 5 GiB size would otherwise be cut to 1 GiB.
  if (size > std::numeric_limits<size_t>::max()) return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size ? size : 1]);
}

}  // namespace

BinaryFile::BinaryFile(const std::string& baseName, const char* extension, FileSystem* fs)
    : size_(0), fileName_(baseName + extension), fs_(orReal(fs)) {}

LoadResult BinaryFile::assign(const uint8_t* data, uint64_t size) {
  // Copied before the old buffer goes, so data may point into the content held, and a failed
  // allocation leaves that content as it was.
  std::unique_ptr<uint8_t[]> copy = allocate(size);
  if (!copy) return LoadResult::NO_MEMORY;
  if (size) memcpy(copy.get(), data, size);
  data_ = std::move(copy);
  size_ = size;
  stamp_ = FileStamp();
  return LoadResult::OK;
}

LoadResult BinaryFile::load(const std::atomic<bool>* stop, ReadWatcher* watcher,
                            uint64_t partBytes) {
  uint64_t size;
  status_ = fileSizeByName(fs_, fileName_, &size);
  if (!status_.ok()) return LoadResult::NO_SIZE;
  std::unique_ptr<uint8_t[]> data = allocate(size);
  if (!data) {
    status_.result = IoResult::NO_MEMORY;
    status_.error = ENOMEM;
    return LoadResult::NO_MEMORY;
  }
  if (size >= (uint64_t(2) << 20)) adviseWholeBuffer(data.get(), size);
  FileStamp stamp;
  // Buffer and size go in by pointer: a file that grew since the lookup comes back whole, with
  // size its real length.
  status_ =
      readFileToEnd(fs_, fileName_, &data, &size, &stamp, usableCores(), partBytes, stop, watcher);
  switch (status_.result) {
    case IoResult::OK: break;
    case IoResult::SHORT: return LoadResult::SHORT;
    case IoResult::NO_MEMORY: return LoadResult::NO_MEMORY;
    default: return LoadResult::CANNOT_OPEN;
  }
  data_ = std::move(data);
  size_ = size;
  stamp_ = stamp;
  return LoadResult::OK;
}

SaveResult BinaryFile::save(FileLock* lock) {
  backupName_.clear();
  std::string* backup = keepBackups_ ? &backupName_ : nullptr;
  // Taken out of the member, so a prepared replacement serves one save at most, even a failed one;
  // the next save writes data_ afresh.
  std::unique_ptr<PreparedReplacement> prepared = std::move(prepared_);
  status_ = prepared ? commitReplacement(prepared.get(), &stamp_, backup, lock)
                     : replaceFile(fs_, fileName_, data_.get(), size_, &stamp_, backup, lock);
  switch (status_.result) {
    case IoResult::OK: return SaveResult::OK;
    case IoResult::CANNOT_OPEN: return SaveResult::CANNOT_WRITE;
    case IoResult::NOT_DURABLE: return SaveResult::NOT_DURABLE;
    default: return SaveResult::FAILED;
  }
}

bool BinaryFile::prepareSave() {
  try {
    prepared_.reset(new PreparedReplacement);
    if (prepareReplacement(fs_, fileName_, data_.get(), size_, &stamp_, prepared_.get()).ok()) {
      return true;
    }
  } catch (const std::bad_alloc&) {
  }
  // Without a prepared replacement, save() falls back to replaceFile().
  prepared_.reset();
  return false;
}

bool BinaryFile::changedSinceLoad() const { return !stillAsStamped(fs_, fileName_, stamp_); }
