// The look a rewrite takes at the words around it: which of a word's four
// windows may hold a pattern, from one cache line.
#ifndef VXMEND_IMAGE_PATCH_WORD_FILTER_H_
#define VXMEND_IMAGE_PATCH_WORD_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// Asks for the cache line at p to be fetched for reading. In assembly
// where the compiler may drop its own: it took a look at a table of
// millions of entries for one it could leave out.
inline void prefetchToRead(const void* p) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  __asm__ volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Every window of twelve bytes holds, at its offset k from 0 to 3, the
// eight bytes that start at a multiple of four. The filter keeps, for each
// pattern's eight bytes at each k, three bits in a block of 512 chosen by
// the eight bytes alone: so the four offsets of a word are told from one
// cache line, where separate tables cost a miss for the word and one more
// for each offset, and with a million patterns every look misses.
class WordFilter {
 public:
  // Room for `entries` eight-byte pieces: at least 2^leastBits bits, and
  // about 16 bits a piece.
  void reset(uint64_t entries, int leastBits);

  void add(uint64_t bytes8, uint64_t k) {
    Block& b = blocks_[blockOf(bytes8)];
    const uint64_t h = bitsOf(bytes8, k);
    setIn(&b, h >> 55);
    setIn(&b, (h >> 46) & 511);
    setIn(&b, (h >> 37) & 511);
  }

  struct alignas(64) Block {
    uint64_t words[8];
  };

  const Block& block(uint64_t bytes8) const { return blocks_[blockOf(bytes8)]; }
  // Whether the eight bytes may be some pattern's at offset k, from their
  // block.
  static bool has(const Block& b, uint64_t bytes8, uint64_t k) {
    const uint64_t h = bitsOf(bytes8, k);
    return isIn(b, h >> 55) && isIn(b, (h >> 46) & 511) && isIn(b, (h >> 37) & 511);
  }
  bool has(uint64_t bytes8, uint64_t k) const { return has(block(bytes8), bytes8, k); }

  void prefetch(uint64_t bytes8) const { prefetchToRead(&blocks_[blockOf(bytes8)]); }

  size_t bytes() const { return blocks_.size() * sizeof(Block); }

 private:
  size_t blockOf(uint64_t bytes8) const {
    return static_cast<size_t>((bytes8 * 0xC2B2AE3D27D4EB4Full) >> blockShift_);
  }
  // One product for the three bits, as cheap as the look it stands for:
  // the lower two depend on fewer of the bytes, but the block, which all
  // of them pick, already tells apart the pieces that differ only there.
  static uint64_t bitsOf(uint64_t bytes8, uint64_t k) {
    return (bytes8 ^ (0x9E3779B97F4A7C15ull * (k + 1))) * 0xD6E8FEB86659FD93ull;
  }
  static void setIn(Block* b, uint64_t bit) { b->words[bit >> 6] |= 1ull << (bit & 63); }
  static bool isIn(const Block& b, uint64_t bit) { return (b.words[bit >> 6] >> (bit & 63)) & 1; }

  int blockShift_ = 64;
  std::vector<Block> blocks_;
};

#endif  // VXMEND_IMAGE_PATCH_WORD_FILTER_H_
