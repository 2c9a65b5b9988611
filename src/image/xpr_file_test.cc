#include "image/xpr_file.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A write of the 12 bytes fill, fill + 1, ... at offset.
XprWrite write(uint64_t offset, uint8_t fill) {
  XprWrite w;
  w.offset = offset;
  for (int i = 0; i < IMAGE_VERTEX_SIZE; ++i) w.bytes[i] = static_cast<uint8_t>(fill + i);
  return w;
}

std::string bytesOf(const XprWrite& w) {
  return std::string(reinterpret_cast<const char*>(w.bytes), IMAGE_VERTEX_SIZE);
}

struct Applied {
  std::string image;
  std::vector<size_t> skipped;
};

Applied applyTo(const std::string& image, const std::vector<XprWrite>& writes) {
  XprFile xpr("body");
  xpr.assign(reinterpret_cast<const uint8_t*>(image.data()), image.size());
  Applied a;
  a.skipped = xpr.applyWrites(writes);
  a.image.assign(reinterpret_cast<const char*>(xpr.data()), xpr.size());
  return a;
}

TEST(XprFileTest, UnalignedAndOverlappingWritesLaterWins) {
  const XprWrite first = write(3, 0xA0), second = write(9, 0xB0);
  std::string expected(30, '\x11');
  expected.replace(3, 12, bytesOf(first));
  expected.replace(9, 12, bytesOf(second));
  Applied a = applyTo(std::string(30, '\x11'), {first, second});
  EXPECT_EQ(a.image, expected);
  EXPECT_TRUE(a.skipped.empty());
}

TEST(XprFileTest, WritesPastTheEndAreSkippedAndNamed) {
  // The second write fits exactly; the others reach past the end, two of
  // them only when the bound is not allowed to wrap at 32 or 64 bits.
  const std::vector<XprWrite> writes = {write(21, 1), write(20, 2), write(0xFFFFFFFCu, 3),
                                        write(UINT64_MAX - 4, 4)};
  std::string expected(32, '\x44');
  expected.replace(20, 12, bytesOf(writes[1]));
  Applied a = applyTo(std::string(32, '\x44'), writes);
  EXPECT_EQ(a.image, expected);
  EXPECT_EQ(a.skipped, (std::vector<size_t>{0, 2, 3}));
  // An image too small for any write.
  a = applyTo("", writes);
  EXPECT_EQ(a.image, "");
  EXPECT_EQ(a.skipped, (std::vector<size_t>{0, 1, 2, 3}));
}

}  // namespace
