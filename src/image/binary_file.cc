#include "image/binary_file.h"

#include <cstring>
#include <limits>
#include <new>

namespace {

// Little-endian whatever the host's byte order, and at any alignment.
void putSingle(uint8_t* p, float f) {
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// An empty image still gets a buffer, so data() is never null after a load.
std::unique_ptr<uint8_t[]> allocate(uint64_t size) {
  if (size > std::numeric_limits<size_t>::max()) return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size ? size : 1]);
}

}  // namespace

BinaryFile::BinaryFile(const std::string& baseName, const char* extension, const FileOps* ops)
    : size_(0), fileName_(baseName + extension), ops_(ops) {}

int BinaryFile::assign(const uint8_t* data, uint64_t size) {
  std::unique_ptr<uint8_t[]> copy = allocate(size);
  if (!copy) return LOAD_NO_MEMORY;
  if (size) memcpy(copy.get(), data, size);
  data_ = std::move(copy);
  size_ = size;
  stamp_ = FileStamp();
  return 0;
}

int BinaryFile::load() {
  uint64_t size;
  if (fileSizeByName(fileName_.c_str(), &size) != IO_OK) return LOAD_NO_SIZE;
  std::unique_ptr<uint8_t[]> data = allocate(size);
  if (!data) return LOAD_NO_MEMORY;
  FileStamp stamp;
  switch (readFileToEnd(fileName_.c_str(), &data, &size, &stamp, ops_)) {
    case IO_OK: break;
    case IO_SHORT: return LOAD_SHORT;
    case IO_NO_MEMORY: return LOAD_NO_MEMORY;
    default: return LOAD_CANNOT_OPEN;
  }
  data_ = std::move(data);
  size_ = size;
  stamp_ = stamp;
  return 0;
}

int BinaryFile::save() {
  switch (replaceFile(fileName_.c_str(), data_.get(), size_, ops_, &stamp_)) {
    case IO_OK: return 0;
    case IO_CANNOT_OPEN: return SAVE_CANNOT_WRITE;
    case IO_NOT_DURABLE: return SAVE_NOT_DURABLE;
    default: return SAVE_FAILED;
  }
}

void putImageVertex(uint8_t* p, const Vertex3& v) {
  putSingle(p, static_cast<float>(v.x * IMAGE_SCALE));
  putSingle(p + 4, static_cast<float>(v.y * IMAGE_SCALE));
  putSingle(p + 8, static_cast<float>(v.z * IMAGE_SCALE));
}
