// The names of an image's temporary files, the same on every platform: short
// and of fixed length whatever the image's name, and made so that nothing
// else would use them, so that a later save can tell the ones a killed run
// left beside its image and remove them.
#ifndef VXMEND_IO_TEMP_NAME_H_
#define VXMEND_IO_TEMP_NAME_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// ".vxmend-" + 8 hex digits of the image's name + "-" + 8 random hex digits.
const char TEMP_PREFIX[] = ".vxmend-";
const size_t TEMP_NAME_LENGTH = sizeof TEMP_PREFIX - 1 + 8 + 1 + 8;

// FNV-1a of the image's name within its folder.
inline uint32_t tempNameTag(const std::string& leaf) {
  uint32_t h = 2166136261u;
  for (unsigned char c : leaf) h = (h ^ c) * 16777619u;
  return h;
}

// The random part need not be unpredictable, only unlike another run's: a
// clash is met by the exclusive create and a new name.
inline std::string makeTempName(const std::string& leaf) {
  static uint64_t counter = 0;
  uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  x ^= reinterpret_cast<uintptr_t>(&counter) + (++counter << 32);
  x += 0x9E3779B97F4A7C15ull;  // splitmix64
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  char name[TEMP_NAME_LENGTH + 1];
  snprintf(name, sizeof name, "%s%08x-%08x", TEMP_PREFIX, static_cast<unsigned>(tempNameTag(leaf)),
           static_cast<unsigned>(x & 0xFFFFFFFFu));
  return name;
}

inline bool isTempNameOf(const char* name, const std::string& leaf) {
  if (strlen(name) != TEMP_NAME_LENGTH) return false;
  char tag[10];
  snprintf(tag, sizeof tag, "%08x-", static_cast<unsigned>(tempNameTag(leaf)));
  const size_t p = sizeof TEMP_PREFIX - 1;
  if (memcmp(name, TEMP_PREFIX, p) != 0 || memcmp(name + p, tag, 9) != 0) return false;
  for (size_t i = p + 9; i < TEMP_NAME_LENGTH; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

#endif  // VXMEND_IO_TEMP_NAME_H_
