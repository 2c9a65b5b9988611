// The file-access layer: every call into the operating system's file system
// goes through here, so the readers and the images share one set of rules
// (what counts as a readable file, how an image is replaced safely).
#ifndef VXMEND_IO_FILE_IO_H_
#define VXMEND_IO_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>

enum IoResult {
  IO_OK = 0,
  IO_NOT_FOUND,     // the name could not be looked up
  IO_CANNOT_OPEN,   // the file (or a temporary beside it) could not be opened
  IO_SHORT,         // fewer bytes than expected could be read
  IO_WRITE_FAILED,  // writing, flushing or renaming failed part-way
};

// Why the last call here that failed did so, for a user who asks: an errno
// value (on Windows mapped from the system's error), EISDIR for a folder,
// IO_NOT_REGULAR for a device, a pipe or the like, 0 when nothing tells.
constexpr int IO_NOT_REGULAR = -1;
int lastIoError();

// The calls that replaceFile() makes once the temporary file exists. Tests
// swap them to make the Nth write, the flush or the rename fail. On Windows
// fd is a C runtime descriptor over the file's handle, and the real calls
// are WriteFile, FlushFileBuffers and MoveFileEx (replacing the target).
// Only standard C++ types here (no ssize_t), so that any compiler takes it.
struct FileOps {
  int64_t (*write)(int fd, const void* data, size_t size);  // as write(2)
  int (*flush)(int fd);                                     // as fsync(2)
  int (*rename)(const char* from, const char* to);          // as rename(2)
};

// The operating system's own calls.
const FileOps* realFileOps();

// Reads a whole text file. Returns IO_OK, or IO_CANNOT_OPEN when the name is
// not a readable regular file or reading fails.
IoResult readTextFile(const char* name, std::string* text);

// Looks up the size of a file by its name, before it is opened.
// Returns IO_OK or IO_NOT_FOUND.
IoResult fileSizeByName(const char* name, uint64_t* size);

// Tells the system that a large buffer (an image) is about to be read and
// rewritten all over: it may then back it with large pages, which cuts the
// faults of reading it and the misses of visiting it at random. Only a hint.
void adviseWholeBuffer(void* data, uint64_t size);

// Reads exactly size bytes of a regular file into data. Returns IO_OK,
// IO_CANNOT_OPEN, or IO_SHORT when fewer bytes arrive.
IoResult readFileBytes(const char* name, uint8_t* data, uint64_t size);

// Replaces the content of an existing file with data, so that at every moment
// the file holds either its old or its new content: the new content goes to a
// temporary file in the same directory, is flushed to disk and renamed over
// the file. A symbolic link is followed; the file keeps its permission bits
// (on Windows its attributes; a read-only one is not writable at all).
// Returns IO_OK; IO_CANNOT_OPEN when the file cannot be written at all
// (nothing has been created then); IO_WRITE_FAILED when a write, the flush or
// the rename failed. On every failure the file is unchanged and no temporary
// file is left.
IoResult replaceFile(const char* name, const uint8_t* data, uint64_t size, const FileOps* ops);

#endif  // VXMEND_IO_FILE_IO_H_
