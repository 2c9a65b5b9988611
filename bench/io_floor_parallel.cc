// The file work of a vxmend run done as a parallel program would do it, for
// the timing driver to compare against beside io_floor:
//   io_floor_parallel c NAME  reads the five files of the model, every file
//                             by 8 threads at once, each its own part, all
//                             files at the same time; then writes both images
//                             side by side (temporary file, fsync, rename),
//                             and fsyncs the directory once
//   io_floor_parallel i NAME  reads both drawings, the model information
//                             file and the CAT image the same way
// Files are read into anonymous memory advised for huge pages, all held at
// once, as a run with -m holds them. Nothing is parsed or searched.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const int READERS = 8;
const size_t WRITE_PIECE = size_t(1) << 20;

struct File {
  std::string name;
  int fd = -1;
  unsigned char* data = nullptr;
  size_t size = 0;
};

bool openAndMap(File* f) {
  f->fd = ::open(f->name.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd < 0) return false;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return false;
  f->size = static_cast<size_t>(st.st_size);
  if (f->size == 0) return true;
  void* p = mmap(nullptr, f->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  (void)madvise(p, f->size, MADV_HUGEPAGE);
#endif
  f->data = static_cast<unsigned char*>(p);
  return true;
}

bool readPart(const File& f, size_t from, size_t to) {
  while (from < to) {
    ssize_t n = ::pread(f.fd, f.data + from, to - from, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += static_cast<size_t>(n);
  }
  return true;
}

bool writeTemp(const File& f) {
  const std::string temp = f.name + ".floor";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < f.size) {
    size_t piece = f.size - done < WRITE_PIECE ? f.size - done : WRITE_PIECE;
    ssize_t n = ::write(fd, f.data + done, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == f.size && fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), f.name.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "c") != 0 && strcmp(argv[1], "i") != 0)) {
    fprintf(stderr, "usage: io_floor_parallel c|i NAME\n");
    return 2;
  }
  const bool write = argv[1][0] == 'c';
  const std::string name = argv[2];
  const std::string base = name.size() >= 2 ? name.substr(0, name.size() - 2) : "";
  std::vector<File> files(write ? 5 : 4);
  files[0].name = name + "_org.dxf";
  files[1].name = name + "_mod.dxf";
  files[2].name = name + ".lst";
  files[3].name = base + ".cat";
  if (write) files[4].name = base + ".xpr";
  for (File& f : files) {
    if (!openAndMap(&f)) {
      fprintf(stderr, "io_floor_parallel: cannot read %s\n", f.name.c_str());
      return 1;
    }
  }
  std::atomic<bool> ok{true};
  std::vector<std::thread> readers;
  for (const File& f : files) {
    for (int t = 0; t < READERS; ++t) {
      const size_t from = f.size / READERS * static_cast<size_t>(t);
      const size_t to = t + 1 == READERS ? f.size : f.size / READERS * static_cast<size_t>(t + 1);
      readers.emplace_back([&f, from, to, &ok] {
        if (!readPart(f, from, to)) ok = false;
      });
    }
  }
  for (std::thread& t : readers) t.join();
  for (File& f : files) ::close(f.fd);
  if (!ok) {
    fprintf(stderr, "io_floor_parallel: a read failed\n");
    return 1;
  }
  if (write) {
    std::vector<std::thread> writers;
    for (size_t i = 3; i < files.size(); ++i) {
      writers.emplace_back([&files, i, &ok] {
        if (!writeTemp(files[i])) ok = false;
      });
    }
    for (std::thread& t : writers) t.join();
    int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)fsync(dir);
      ::close(dir);
    }
    if (!ok) {
      fprintf(stderr, "io_floor_parallel: a write failed\n");
      return 1;
    }
  }
  return 0;
}
