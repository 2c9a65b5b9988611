// What a run asks of its process beyond files: its standard streams, its
// memory, its console.
#ifndef VXMEND_PLATFORM_PROCESS_H_
#define VXMEND_PLATFORM_PROCESS_H_

#include <cstdint>

// Where the run was started with standard input, output or error closed,
// puts a stream that refuses writes in its place: a file the run opens must
// never take that number, or what the run prints would go into it.
void guardStandardStreams();

// Tells the system that a large buffer (an image) is about to be read and
// rewritten all over: it may then back it with large pages. Only a hint.
void adviseWholeBuffer(void* data, uint64_t size);

// Sets the memory allocator up for a process that makes one run and ends:
// fewer, larger requests to the system, and what is freed kept for later
// blocks rather than given back.
// Each request takes the process's lock on its memory map, which the image
// reads' page faults on other threads hold up: a run's many small requests
// while the CAT image is read cost it more than their memory.
void adviseAllocator();

// Gives the system back the memory the allocator holds free, where it can:
// once a large model's drawings and table are read, their scratch (the
// threads' tables and stretches) is free but still counted in the process's
// memory, beside the images and the patch to come.
void releaseFreedMemory();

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

#endif  // VXMEND_PLATFORM_PROCESS_H_
