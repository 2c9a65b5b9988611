// A binary file loaded into memory whole and written back whole.
#ifndef VXMEND_IMAGE_BINARY_FILE_H_
#define VXMEND_IMAGE_BINARY_FILE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "io/file_io.h"

// A vertex as the images store it: three single-precision values.
constexpr int IMAGE_VERTEX_SIZE = 12;

// How a load() ends. The numbers are the ones the read errors print.
enum class LoadResult {
  OK = 0,
  NO_SIZE = -1,      // the size lookup by name failed (no such file)
  NO_MEMORY = -2,    // no buffer for the whole file
  CANNOT_OPEN = -3,  // the file could not be opened for reading
  SHORT = -4,        // fewer bytes than its size could be read
};

// How a save() ends. The numbers are the ones the write errors print.
enum class SaveResult {
  OK = 0,
  CANNOT_WRITE = -1,  // the file or its directory is not writable; nothing changed
  FAILED = -2,        // writing, flushing or replacing failed, or another program
                      // changed the file since load(); the file is unchanged
  NOT_DURABLE = -3,   // the file was replaced, but may not survive a power loss
};

// The shared part of the two image kinds: the file's name, its content and
// the means to load and save it. The images' inner structure is not read.
class BinaryFile {
 public:
  // Loads the whole file, to its end even when it grew after its size was
  // looked up. Returns LoadResult::OK or the failure; after a failure the object holds
  // no data and can be released safely. Where *stop is set meanwhile (a run
  // that ends before it needs the image), the load may be given up:
  // LoadResult::SHORT. A watcher given is told of the bytes as they arrive, read in
  // parts of partBytes or more (readFileToEnd).
  LoadResult load(const std::atomic<bool>* stop = nullptr, ReadWatcher* watcher = nullptr,
                  uint64_t partBytes = READ_PART_BYTES);

  // Replaces the file's content with the data held, so that the file holds
  // either its old or its new content at every moment. A loaded file that
  // another program changed since (or while it was read) is left as that
  // program left it. Returns SaveResult::OK or the failure. With backups on, the file's
  // previous content is kept as FILE.bak beside it (beside the file a
  // symbolic link points to), replacing an older one; a save that cannot
  // make it fails with SaveResult::FAILED and leaves the older one as it was.
  // A lock given that holds the file moves to the replacement.
  SaveResult save(FileLock* lock = nullptr);
  // The first half of a save, done ahead: the content as it stands written
  // beside the file and flushed, so that the save to come only puts it in
  // the file's place, taking the file as it is then. The content must not
  // change in between. False when nothing could be written ahead: the save
  // then does all of its work, and fails as it would have.
  bool prepareSave();
  // A save written ahead is given up, and leaves nothing behind.
  void dropPreparedSave() { prepared_.reset(); }

  // How the last load() or save() ended, with the system's reason.
  const IoStatus& status() const { return status_; }
  // The file as loaded, or as last saved.
  const FileStamp& stamp() const { return stamp_; }
  // Whether another program changed the file since it was loaded (or
  // saved); true for content that did not come from the file.
  bool changedSinceLoad() const;
  const std::string& fileName() const { return fileName_; }

  // Whether save() keeps a backup; off until turned on.
  void keepBackups(bool on) { keepBackups_ = on; }
  // The backup the last save made, by path; empty when it made none.
  const std::string& backupName() const { return backupName_; }
  // Gives the backup's name away, without a copy.
  std::string takeBackupName() { return std::move(backupName_); }

  // Takes a copy of size bytes as the content, as load() would from a file.
  // Returns LoadResult::OK or LoadResult::NO_MEMORY.
  LoadResult assign(const uint8_t* data, uint64_t size);

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  uint64_t size() const { return size_; }

 protected:
  // The file is baseName + extension. fs replaces the system's file calls
  // for fault tests; null means the real ones.
  BinaryFile(const std::string& baseName, const char* extension, FileSystem* fs);

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint64_t size_;
  std::string fileName_;
  FileSystem* fs_;
  FileStamp stamp_;  // the file as loaded, or as last saved
  IoStatus status_;
  bool keepBackups_ = false;
  std::string backupName_;
  std::unique_ptr<PreparedReplacement> prepared_;
};

#endif  // VXMEND_IMAGE_BINARY_FILE_H_
