// The crash-safe save of an image: its new content through a temporary
// file beside it, with its backup, whole or in two halves.
#ifndef VXMEND_IO_FILE_SAVE_H_
#define VXMEND_IO_FILE_SAVE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "io/file_lock.h"
#include "io/file_system.h"
#include "io/io_status.h"

// Makes the room of files just removed beside name usable again: some file
// systems (ext4) give freed blocks back only once their journal is on
// disk, so that a save made at once after another file's removal would
// find the disk as full as before.
void settleFreedRoom(FileSystem* fs, const std::string& name);

// Replaces the content of an existing file with data, so that at every moment
// the file holds either its old or its new content: the new content goes to a
// temporary file in the same directory, is flushed to disk and renamed over
// the file. A symbolic link is followed; the file keeps its permission bits,
// owner, group and ACL (on Windows its attributes; a read-only one is not
// writable at all), or the save fails; a file without any write permission
// bit is not writable, for root too.
// Returns IoResult::OK; IoResult::CANNOT_OPEN when the file cannot be written at all
// (nothing has been created then); IoResult::WRITE_FAILED when a write, the flush or
// the rename failed; IoResult::CHANGED when stamp is known and the file no longer
// matches it (nothing is written then); IoResult::NOT_DURABLE when the file was
// replaced but the flush of its folder failed. On every other failure the
// file is unchanged and no temporary file is left. On IoResult::OK and
// IoResult::NOT_DURABLE a stamp given becomes the replacement's, and a lock given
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
// IoResult::OK and IoResult::NOT_DURABLE *backup is the backup's path, else it is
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
// first IoResult::OK, IoResult::CANNOT_OPEN, IoResult::CHANGED or IoResult::WRITE_FAILED (no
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
  friend IoStatus beginReplacement(FileSystem*, const std::string&, PreparedReplacement*, bool);
  friend IoStatus addToReplacement(PreparedReplacement*, const uint8_t*, uint64_t);
  struct State;
  static IoStatus prepare(FileSystem* fs, const std::string& name, const uint8_t* data,
                          uint64_t size, const FileStamp* stamp, State* r);
  static IoStatus begin(FileSystem* fs, const std::string& name, const FileStamp* stamp, State* r);
  static int add(State* r, const uint8_t* data, uint64_t size, bool startWriteBack);
  static int endContent(State* r);
  static IoStatus commit(State* r, FileStamp* stamp, std::string* backup, FileLock* lock);

  std::unique_ptr<State> state_;
};

IoStatus prepareReplacement(FileSystem* fs, const std::string& name, const uint8_t* data,
                            uint64_t size, const FileStamp* stamp, PreparedReplacement* out);
IoStatus commitReplacement(PreparedReplacement* prepared, FileStamp* stamp,
                           std::string* backup = nullptr, FileLock* lock = nullptr);

// prepareReplacement for content made while it is written: begin takes the
// file and makes the temporary; each add writes the next piece and starts
// it on its way to the disk, so that the flush has little left to wait for
// once the last piece is made; commitReplacement() then flushes it and puts
// it in the file's place. Each returns what replaceFile would at its step;
// after a failure no replacement is held. Without durableName the rename
// is left to reach the disk in the system's own time (the file holds its
// old or its new content at every moment still): for a file that is drawn
// anew from the model, whose run need not wait for its folder's flush.
// What is written is sent on its way to the disk in stretches of this many
// bytes at least: each ask costs about as much as writing a tenth of it.
constexpr uint64_t WRITE_BACK_STRETCH = 256 << 10;

IoStatus beginReplacement(FileSystem* fs, const std::string& name, PreparedReplacement* out,
                          bool durableName = true);
IoStatus addToReplacement(PreparedReplacement* prepared, const uint8_t* data, uint64_t size);

#endif  // VXMEND_IO_FILE_SAVE_H_
