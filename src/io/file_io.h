// The file-access layer: every call into the operating system's file system
// goes through here, so the readers and the images share one set of rules
// (what counts as a readable file, how an image is replaced safely).
#ifndef VXMEND_IO_FILE_IO_H_
#define VXMEND_IO_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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
};

// Why the last call here that failed did so, for a user who asks: an errno
// value (on Windows mapped from the system's error), EISDIR for a folder,
// IO_NOT_REGULAR for a device, a pipe or the like, 0 when nothing tells.
constexpr int IO_NOT_REGULAR = -1;
constexpr int IO_CHANGED_SINCE_READ = -2;  // for IO_CHANGED: another program wrote the file
int lastIoError();

// What identifies a file's state when it was read: the file itself, its size
// and its modification time. An image is not replaced when its file no
// longer matches, as another program wrote it meanwhile.
struct FileStamp {
  bool known = false;    // false: the content did not come from the file
  bool changed = false;  // the file changed while it was being read
  uint64_t device = 0;   // on Windows the volume's serial number
  uint64_t file = 0;     // the inode, or on Windows the file index
  uint64_t size = 0;
  int64_t modifiedSec = 0;
  int64_t modifiedNsec = 0;  // on Windows the last-write time in 100 ns ticks, here
};

// The calls that replaceFile() makes once the temporary file exists, and
// the reads of readFileToEnd(). Tests swap them to make the Nth write, the
// flush or the rename fail, or to change a file while it is read; a null
// entry is the real call. On Windows fd is a C runtime descriptor over the
// file's handle, the real calls are WriteFile, FlushFileBuffers, MoveFileEx
// (replacing the target, written through, which makes the folder flushes
// no-ops) and CreateHardLink, dirFd is -1 and the names are whole paths.
// Only standard C++ types here (no ssize_t), so that any compiler takes it.
struct FileOps {
  int64_t (*write)(int fd, const void* data, size_t size);     // as write(2)
  int (*flush)(int fd);                                        // as fsync(2)
  int (*rename)(int dirFd, const char* from, const char* to);  // as renameat(2), one folder
  int (*flushFolder)(int dirFd);                               // as fsync(2) on the folder
  int (*flushFileSystem)(int fd);                              // as syncfs(2)
  int64_t (*read)(int fd, void* data, size_t size);            // as read(2)
  int (*link)(int dirFd, const char* from, const char* to);    // as linkat(2), one folder
};

// The operating system's own calls.
const FileOps* realFileOps();

// Reads a whole text file. Returns IO_OK, or IO_CANNOT_OPEN when the name is
// not a readable regular file or reading fails.
IoResult readTextFile(const char* name, std::string* text);

// Looks up the size of a file by its name, before it is opened.
// Returns IO_OK or IO_NOT_FOUND.
IoResult fileSizeByName(const char* name, uint64_t* size);

// Where the run was started with standard input, output or error closed,
// puts a stream that refuses writes in its place: a file the run opens must
// never take that number, or what the run prints would go into it; what is
// printed to it then fails, and the run says so.
void guardStandardStreams();

// Tells the system that a large buffer (an image) is about to be read and
// rewritten all over: it may then back it with large pages, which cuts the
// faults of reading it and the misses of visiting it at random. Only a hint.
void adviseWholeBuffer(void* data, uint64_t size);

// Reads exactly size bytes of a regular file into data. Returns IO_OK,
// IO_CANNOT_OPEN, or IO_SHORT when fewer bytes arrive.
IoResult readFileBytes(const char* name, uint8_t* data, uint64_t size);

// Reads a regular file to its end. On entry *data holds a buffer of *size
// bytes, the size looked up by name; a file found longer gets a larger
// buffer in its place. On IO_OK *size is the number of bytes read and
// *stamp the file as it was opened, marked changed when it changed while
// read. Returns IO_OK, IO_CANNOT_OPEN, IO_SHORT (fewer than *size bytes), or
// IO_NO_MEMORY (no buffer for the longer file).
IoResult readFileToEnd(const char* name, std::unique_ptr<uint8_t[]>* data, uint64_t* size,
                       FileStamp* stamp, const FileOps* ops);

// An exclusive lock on a file, between runs of vxmend: a second run that asks
// for it waits until the first lets it go (at release(), destruction or the
// process's end). Held over a replaceFile() of the same file, it moves to the
// replacement, so the file stays locked across its saves; and while held, a
// save removes the stale temporary files that killed runs left beside it.
// One lock per file and process: a second one in the same process waits.
class FileLock {
 public:
  static const int WAIT_MS = 60000;

  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Locks the file name refers to (a symbolic link is followed), waiting
  // up to waitMs. Returns IO_OK; IO_NOT_FOUND or IO_CANNOT_OPEN when the
  // file cannot be opened for reading, or its file system takes no locks
  // (nothing is held then); IO_LOCKED when another run held it all along.
  IoResult acquire(const char* name, int waitMs = WAIT_MS);
  void release();
  bool held() const { return handle_ != -1; }

 private:
  friend struct FileLockList;
  intptr_t handle_ = -1;  // the descriptor, or on Windows the HANDLE
  uint64_t device_ = 0;
  uint64_t file_ = 0;
  FileLock* next_ = nullptr;
};

// Replaces the content of an existing file with data, so that at every moment
// the file holds either its old or its new content: the new content goes to a
// temporary file in the same directory, is flushed to disk and renamed over
// the file. A symbolic link is followed; the file keeps its permission bits
// (on Windows its attributes; a read-only one is not writable at all).
// Returns IO_OK; IO_CANNOT_OPEN when the file cannot be written at all
// (nothing has been created then); IO_WRITE_FAILED when a write, the flush or
// the rename failed; IO_CHANGED when stamp is known and the file no longer
// matches it (nothing is written then); IO_NOT_DURABLE when the file was
// replaced but the flush of its folder failed. On every other failure the
// file is unchanged and no temporary file is left. On IO_OK and
// IO_NOT_DURABLE a stamp given becomes the replacement's. The replacement
// keeps the file's access rules (on POSIX its ACL) or the save fails; a file
// without any write permission bit is not writable, for root too.
//
// Given backup, the old content is kept beside the file (a symbolic link's
// target), under its name plus ".bak", in place of an older backup: on
// POSIX the old file itself under that second name, or where the file
// system has no hard links a flushed copy with the file's mode, owner, group
// and ACL (on Windows its attributes). The backup takes its name before the
// new content takes the file's, so the file is old, or new with its backup
// in place. When the backup cannot be made the file is not replaced
// (IO_WRITE_FAILED or IO_CHANGED); after any failure an older backup is as
// it was. On IO_OK and IO_NOT_DURABLE *backup is the backup's path, else it
// is cleared.
IoResult replaceFile(const char* name, const uint8_t* data, uint64_t size, const FileOps* ops,
                     FileStamp* stamp = nullptr, std::string* backup = nullptr);

#ifdef _WIN32
// While it lives, a console that standard output or standard error writes
// to takes what the run writes as UTF-8 (its output code page), so that a
// name in a listing shows as it was typed; the console gets its own code
// page back at the end. A file or a pipe gets the UTF-8 bytes in any case,
// as on Linux.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  unsigned saved_ = 0;  // the code page to give back; 0 when none was changed
};
#endif

#endif  // VXMEND_IO_FILE_IO_H_
