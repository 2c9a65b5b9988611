// The names of the files a save makes beside its image, the same on every
// platform, and made so that nothing else would use them: a later save can
// then tell the ones a killed run left, and whose image they were.
//
//   .vxmend-IMAGE-XXXXXXXX      a temporary file (the new content, a copy)
//   .vxmend-IMAGE.bak~XXXXXXXX  an older backup held aside while a new one
//                               takes its name, where there are no hard links
//
// IMAGE is the image's name in its folder; where the name would not fit a
// folder's name limit, 16 hex digits of its hash stand for it. XXXXXXXX is
// random. Temporaries of earlier builds, ".vxmend-" + 8 hex digits of the
// name's 32-bit hash + "-" + 8 random hex digits, are still recognized.
#ifndef VXMEND_IO_TEMP_NAME_H_
#define VXMEND_IO_TEMP_NAME_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

const char TEMP_PREFIX[] = ".vxmend-";
const char ASIDE_MARK[] = ".bak~";
// Every system's limit on a name in a folder, in bytes (Windows counts
// UTF-16 units, of which a UTF-8 name has no more than it has bytes).
const size_t NAME_LIMIT = 255;

enum TempKind { TEMP_NONE, TEMP_FILE, TEMP_ASIDE };

inline uint64_t fnv1a64(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

inline uint32_t fnv1a32(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// What stands for the image in its temporaries' names.
inline std::string tempNameStem(const std::string& leaf) {
  const size_t longest = sizeof TEMP_PREFIX - 1 + sizeof ASIDE_MARK - 1 + 8;
  if (leaf.size() + longest <= NAME_LIMIT) return leaf;
  char tag[17];
  snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(fnv1a64(leaf)));
  return tag;
}

// The random part need not be unpredictable, only unlike another run's: a
// clash is met by the exclusive create and a new name. Two saves may make
// names at once.
inline std::string randomHex8() {
  static std::atomic<uint64_t> counter{0};
  uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  x ^= reinterpret_cast<uintptr_t>(&counter) + (++counter << 32);
  x += 0x9E3779B97F4A7C15ull;  // splitmix64
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  char hex[9];
  snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(x & 0xFFFFFFFFu));
  return hex;
}

inline std::string makeTempName(const std::string& leaf, TempKind kind = TEMP_FILE) {
  return TEMP_PREFIX + tempNameStem(leaf) + (kind == TEMP_ASIDE ? ASIDE_MARK : "-") + randomHex8();
}

inline bool isHex8(const std::string& s, size_t at) {
  if (s.size() != at + 8) return false;
  for (size_t i = at; i < s.size(); ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Which of the image's files name is, if any.
inline TempKind tempKindOf(const std::string& name, const std::string& leaf) {
  const std::string prefix = TEMP_PREFIX;
  if (name.compare(0, prefix.size(), prefix) != 0) return TEMP_NONE;
  const std::string stem = prefix + tempNameStem(leaf);
  if (name.compare(0, stem.size(), stem) == 0) {
    const std::string rest = name.substr(stem.size());
    if (rest.size() == 9 && rest[0] == '-' && isHex8(rest, 1)) return TEMP_FILE;
    const size_t mark = sizeof ASIDE_MARK - 1;
    if (rest.compare(0, mark, ASIDE_MARK) == 0 && isHex8(rest, mark)) return TEMP_ASIDE;
  }
  char old[10];
  snprintf(old, sizeof old, "%08x-", static_cast<unsigned>(fnv1a32(leaf)));
  if (name.compare(prefix.size(), 9, old) == 0 && isHex8(name, prefix.size() + 9)) {
    return TEMP_FILE;
  }
  return TEMP_NONE;
}

#endif  // VXMEND_IO_TEMP_NAME_H_
