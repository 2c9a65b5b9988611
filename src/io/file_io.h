// The file layer: the reads of the drawings, the table and the images, the
// lock that keeps runs on one model apart, and the crash-safe save of an
// image with its backup. Written once, above the seam of system calls
// (file_system.h), so that every platform runs the same steps; every
// failure comes back as a value with the system's reason.
#ifndef VXMEND_IO_FILE_IO_H_
#define VXMEND_IO_FILE_IO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/file_system.h"

enum IoResult {
  IO_OK = 0,
  IO_NOT_FOUND,     // the name could not be looked up
  IO_CANNOT_OPEN,   // the file (or a temporary beside it) could not be opened
  IO_SHORT,         // fewer bytes than expected could be read
  IO_WRITE_FAILED,  // writing, flushing or renaming failed part-way
  IO_CHANGED,       // another program changed the file since it was read
  IO_NOT_DURABLE,   // the file was replaced, but the rename may not survive a power loss
  IO_LOCKED,        // another run held the file's lock for the whole wait
  IO_NO_MEMORY,     // no buffer for what the file holds
  IO_UNLOCKABLE,    // the file system refuses locks: nothing is held
};

// How a call of the file layer ended: its result, the system's reason (0
// where none applies; for IO_SHORT 0 means the file ended early), and the
// file the reason is about where that is not the one the call was given
// (a backup beside an image, say).
struct IoStatus {
  IoResult result = IO_OK;
  int error = 0;
  std::string file;

  bool ok() const { return result == IO_OK; }
};

// What identifies a file's state when it was read: the file itself, its size
// and its modification time. An image is not replaced when its file no
// longer matches, as another program wrote it meanwhile.
struct FileStamp {
  bool known = false;    // false: the content did not come from the file
  bool changed = false;  // the file changed while it was being read
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  int64_t modifiedSec = 0;
  int64_t modifiedNsec = 0;
};

// A null file system is the real one.
FileSystem* orReal(FileSystem* fs);

// Reads a whole text file. IO_CANNOT_OPEN when the name is not a readable
// regular file or reading fails.
IoStatus readTextFile(FileSystem* fs, const std::string& name, std::string* text);

// Looks up the size of a file by its name, before it is opened: IO_OK or
// IO_NOT_FOUND.
IoStatus fileSizeByName(FileSystem* fs, const std::string& name, uint64_t* size);

// A large image is read in parts side by side, none shorter than this:
// copying it out of the system's cache goes faster on several processors.
constexpr uint64_t READ_PART_BYTES = uint64_t(8) << 20;

// Told how a read into memory goes, on the threads that read: so that what
// is read can be worked on while its bytes are still near the processor.
class ReadWatcher {
 public:
  virtual ~ReadWatcher() = default;
  // Before the first byte: the buffer of size bytes, read in `parts` parts,
  // part k from partStarts[k] to the next part's start (the last to size),
  // each by one thread from its start on.
  virtual void reading(const uint8_t* data, uint64_t size, const uint64_t* partStarts,
                       size_t parts) = 0;
  // On the thread that reads part k, in ascending order of `to`: the part's
  // bytes from its start up to `to` are in the buffer.
  virtual void arrived(size_t part, uint64_t to) = 0;
};

// Reads a regular file to its end. On entry *data holds a buffer of *size
// bytes, the size looked up by name; a file found longer gets a larger
// buffer in its place. On IO_OK *size is the number of bytes read and
// *stamp the file as it was opened, marked changed when it changed while
// read. Returns IO_OK, IO_CANNOT_OPEN, IO_SHORT (fewer than *size bytes), or
// IO_NO_MEMORY (no buffer for the longer file).
// A file of two parts of partBytes or more is read by up to `threads`
// threads (8 at most) side by side, in parts by position, as one read from
// the start would be. Where *stop is set meanwhile, the
// read is given up within a few MiB: IO_SHORT with ECANCELED. A watcher
// given is told of the first *size bytes as they arrive, in pieces of
// WATCHED_PIECE_BYTES; what a grown file adds it is not told of.
IoStatus readFileToEnd(FileSystem* fs, const std::string& name, std::unique_ptr<uint8_t[]>* data,
                       uint64_t* size, FileStamp* stamp, unsigned threads = 1,
                       uint64_t partBytes = READ_PART_BYTES,
                       const std::atomic<bool>* stop = nullptr, ReadWatcher* watcher = nullptr);

// A watched read comes in pieces this large: small enough to stay in a
// processor's own cache while it is worked on.
constexpr uint64_t WATCHED_PIECE_BYTES = uint64_t(512) << 10;

// Whether the file under name is still the one stamp describes, as it was.
bool stillAsStamped(FileSystem* fs, const std::string& name, const FileStamp& stamp);

// An exclusive lock on a file, between runs of vxmend: a second run that asks
// for it waits until the first lets it go (at release(), destruction or the
// process's end). Given to replaceFile() of the same file, it moves to the
// replacement, locked before it takes the name, so the file stays locked
// across its saves.
class FileLock {
 public:
  static constexpr int WAIT_MS = 60000;
  // How long a wait goes before the caller is told that it waits.
  static constexpr int NOTICE_MS = 1000;

  explicit FileLock(FileSystem* fs = nullptr) : fs_(orReal(fs)) {}
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Locks the file name refers to (a link is followed), waiting up to
  // waitMs; once it has waited NOTICE_MS, waiting() is called, once.
  // Returns IO_OK; IO_NOT_FOUND or IO_CANNOT_OPEN when the file cannot be
  // opened for reading; IO_LOCKED when another run held it all along;
  // IO_UNLOCKABLE when its file system refuses locks (nothing is held then,
  // error tells why).
  IoStatus acquire(const std::string& name, int waitMs = WAIT_MS,
                   const std::function<void()>& waiting = nullptr);
  void release();
  bool held() const { return handle_ != NO_HANDLE; }
  // Whether the lock is on the file stamp describes.
  bool holds(const FileStamp& stamp) const;

 private:
  friend class PreparedReplacement;  // a save moves the lock to the replacement
  FileSystem* fs_;
  Handle handle_ = NO_HANDLE;
  uint64_t device_ = 0;
  uint64_t file_ = 0;
};

// Removes what killed saves left beside the image name refers to: its
// temporary files, and an older backup held aside, which gets the backup's
// name back where that is free, or where the .bak is only a second name of
// the image (a save killed between its backup's rename and the image's).
// Only while the model's lock is held, so that none is another run's. Only
// regular files are touched: a folder, a link, a pipe or a device that has
// such a name is no save's, and its path goes to *leftAlone where given.
// An image that cannot be found leaves nothing to do.
void removeStaleTemporaries(FileSystem* fs, const std::string& name,
                            std::vector<std::string>* leftAlone = nullptr);

// Replaces the content of an existing file with data, so that at every moment
// the file holds either its old or its new content: the new content goes to a
// temporary file in the same directory, is flushed to disk and renamed over
// the file. A symbolic link is followed; the file keeps its permission bits,
// owner, group and ACL (on Windows its attributes; a read-only one is not
// writable at all), or the save fails; a file without any write permission
// bit is not writable, for root too.
// Returns IO_OK; IO_CANNOT_OPEN when the file cannot be written at all
// (nothing has been created then); IO_WRITE_FAILED when a write, the flush or
// the rename failed; IO_CHANGED when stamp is known and the file no longer
// matches it (nothing is written then); IO_NOT_DURABLE when the file was
// replaced but the flush of its folder failed. On every other failure the
// file is unchanged and no temporary file is left. On IO_OK and
// IO_NOT_DURABLE a stamp given becomes the replacement's, and a lock given
// that holds the file moves to the replacement.
//
// Given backup, the old content is kept beside the file (a link's target),
// under its name plus ".bak", in place of an older backup: the old file
// itself under that second name, or where the file system has no hard
// links a flushed copy with the file's access rules. The backup takes its
// name before the new content takes the file's, so the file is old, or new
// with its backup in place, and at every moment the .bak is the older
// backup or the file's old content. When the backup cannot be made the
// file is not replaced; after any failure an older backup is as it was. On
// IO_OK and IO_NOT_DURABLE *backup is the backup's path, else it is
// cleared.
IoStatus replaceFile(FileSystem* fs, const std::string& name, const uint8_t* data, uint64_t size,
                     FileStamp* stamp = nullptr, std::string* backup = nullptr,
                     FileLock* lock = nullptr);

// replaceFile in two halves, so that a replacement can be written while
// other work goes on: prepareReplacement() writes the new content to the
// temporary file and flushes it, and takes nothing's place (where the
// system has unnamed files the temporary has no name yet, so that a run
// killed meanwhile leaves nothing); commitReplacement() puts it in the
// file's place. Both return what replaceFile would at their steps: the
// first IO_OK, IO_CANNOT_OPEN, IO_CHANGED or IO_WRITE_FAILED (no
// replacement is then held); the second takes the file as it is then,
// unchanged since stamp as before, and from there on is replaceFile. A
// replacement not committed is removed with its holder.
class PreparedReplacement {
 public:
  PreparedReplacement();
  ~PreparedReplacement();
  PreparedReplacement(const PreparedReplacement&) = delete;
  PreparedReplacement& operator=(const PreparedReplacement&) = delete;

 private:
  friend IoStatus replaceFile(FileSystem*, const std::string&, const uint8_t*, uint64_t, FileStamp*,
                              std::string*, FileLock*);
  friend IoStatus prepareReplacement(FileSystem*, const std::string&, const uint8_t*, uint64_t,
                                     const FileStamp*, PreparedReplacement*);
  friend IoStatus commitReplacement(PreparedReplacement*, FileStamp*, std::string*, FileLock*);
  struct State;
  static IoStatus prepare(FileSystem* fs, const std::string& name, const uint8_t* data,
                          uint64_t size, const FileStamp* stamp, State* r);
  static IoStatus commit(State* r, FileStamp* stamp, std::string* backup, FileLock* lock);

  std::unique_ptr<State> state_;
};

IoStatus prepareReplacement(FileSystem* fs, const std::string& name, const uint8_t* data,
                            uint64_t size, const FileStamp* stamp, PreparedReplacement* out);
IoStatus commitReplacement(PreparedReplacement* prepared, FileStamp* stamp,
                           std::string* backup = nullptr, FileLock* lock = nullptr);

#endif  // VXMEND_IO_FILE_IO_H_
