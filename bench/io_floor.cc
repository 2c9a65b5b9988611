// The least file work a vxmend run can do, for the timing driver to compare
// against:
//   io_floor c NAME  reads the two drawings, the model information file and
//                    both images, then writes each image back the safe way
//                    (temporary file, fsync, rename, fsync of the directory);
//                    the content is unchanged, so the model stays usable.
//   io_floor i NAME  reads what a check run reads: both drawings, the model
//                    information file and the CAT image.
// Each file is read whole into a buffer of its size, the way the tool holds an
// image; a buffer is released before the next image is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool readWhole(const std::string& name, std::vector<unsigned char>* data) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  data->resize(static_cast<size_t>(st.st_size));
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

bool replaceWhole(const std::string& name, const std::vector<unsigned char>& data) {
  std::string temp = name + ".floor";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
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

  std::vector<unsigned char> buf;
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
    std::vector<unsigned char>().swap(buf);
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
