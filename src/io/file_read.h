// The reads of the file layer: a text file whole, a file's size by its
// name, an image to its end (in parts side by side, told to a watcher as
// it arrives), and whether a file is still as it was read.
#ifndef VXMEND_IO_FILE_READ_H_
#define VXMEND_IO_FILE_READ_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io/file_system.h"
#include "io/io_status.h"

// Reads a whole text file. IoResult::CANNOT_OPEN when the name is not a readable
// regular file or reading fails.
IoStatus readTextFile(FileSystem* fs, const std::string& name, std::string* text);

// Looks up the size of a file by its name, before it is opened: IoResult::OK or
// IoResult::NOT_FOUND.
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
// buffer in its place. On IoResult::OK *size is the number of bytes read and
// *stamp the file as it was opened, marked changed when it changed while
// read. Returns IoResult::OK, IoResult::CANNOT_OPEN, IoResult::SHORT (fewer than *size bytes), or
// IoResult::NO_MEMORY (no buffer for the longer file).
// A file of two parts of partBytes or more is read by up to `threads`
// threads (8 at most) side by side, in parts by position, as one read from
// the start would be. Where *stop is set meanwhile, the
// read is given up within a few MiB: IoResult::SHORT with ECANCELED. A watcher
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

#endif  // VXMEND_IO_FILE_READ_H_
