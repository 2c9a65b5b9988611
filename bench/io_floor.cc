// The least file work a vxmend run can do, done the best way a program can,
// for the timing driver to compare against:
//   io_floor c NAME  reads the two drawings, the model information file and
//                    both images, then writes each image back the safe way
//                    (temporary file, fsync, rename, fsync of the directory);
//                    the content is unchanged, so the model stays usable.
//   io_floor i NAME  reads what a check run reads: both drawings, the model
//                    information file and the CAT image.
// Each file is read whole into anonymous memory of its size, advised for
// huge pages so that filling it costs few page faults, and written back in
// 1 MiB pieces; a buffer is released before the next image is read. Nothing
// else is done: no parsing, no search.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const size_t WRITE_PIECE = size_t(1) << 20;

// Anonymous memory of a file's size, unmapped when it goes.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  bool allocate(size_t size) {
    release();
    size_ = size;
    if (size == 0) return true;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
    (void)madvise(p, size, MADV_HUGEPAGE);
#endif
    data_ = static_cast<unsigned char*>(p);
    return true;
  }
  void release() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

bool readWhole(const std::string& name, Buffer* data) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !data->allocate(static_cast<size_t>(st.st_size))) {
    ::close(fd);
    return false;
  }
  size_t done = 0;
  while (done < data->size()) {
    ssize_t n = ::read(fd, data->data() + done, data->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == data->size();
}

bool replaceWhole(const std::string& name, const Buffer& data) {
  std::string temp = name + ".floor";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    size_t piece = data.size() - done < WRITE_PIECE ? data.size() - done : WRITE_PIECE;
    ssize_t n = ::write(fd, data.data() + done, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == data.size() && fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), name.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "c") != 0 && strcmp(argv[1], "i") != 0)) {
    fprintf(stderr, "usage: io_floor c|i NAME\n");
    return 2;
  }
  const bool write = argv[1][0] == 'c';
  const std::string name = argv[2];
  const std::string base = name.size() >= 2 ? name.substr(0, name.size() - 2) : "";

  Buffer buf;
  for (const std::string& text : {name + "_org.dxf", name + "_mod.dxf", name + ".lst"}) {
    if (!readWhole(text, &buf)) {
      fprintf(stderr, "io_floor: cannot read %s\n", text.c_str());
      return 1;
    }
  }
  std::vector<std::string> images;
  if (write) images.push_back(base + ".xpr");
  images.push_back(base + ".cat");
  for (const std::string& image : images) {
    buf.release();
    if (!readWhole(image, &buf)) {
      fprintf(stderr, "io_floor: cannot read %s\n", image.c_str());
      return 1;
    }
    if (write && !replaceWhole(image, buf)) {
      fprintf(stderr, "io_floor: cannot write %s\n", image.c_str());
      return 1;
    }
  }
  return 0;
}
