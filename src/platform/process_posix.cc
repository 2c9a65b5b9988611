// The process's streams and memory on POSIX systems.
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/process.h"

void adviseWholeBuffer(void* data, uint64_t size) {
#ifdef MADV_HUGEPAGE
  // madvise wants whole pages: the buffer's first and last part pages are left out.
  const uintptr_t page = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void adviseAllocator() {
#ifdef __GLIBC__
  // Blocks of 1 MiB and more get mappings of their own (the texts, the
  // images), the rest comes from a heap that grows 16 MiB at a time and
  // keeps what is freed. A process given a limited address space keeps the
  // defaults, which ask for no more than each block needs.
  struct rlimit space;
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY) return;
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)mallopt(M_TOP_PAD, 16 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

void releaseFreedMemory() {
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

void guardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself.
    int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}
