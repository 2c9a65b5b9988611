/*
 * Builds the drawings, the model information and both images of a small model from shared lists of
 * corners, faces and records. The hex words of the list and the patterns in both images all come
 * from imageBytes(), so they agree byte for byte. write() puts the five files in one folder, while
 * the image functions take the corners as an argument and can build an image for moved ones too.
 */
#include "model_fixture.h"

#include <cstdio>

#include "test_util.h"
#include "vxmend.h"

namespace {

// Trailing zeros and a bare point are dropped: 250.5 gives "250.5" and 100 gives "100".
std::string number(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.12g", v);
  return buf;
}

// The big-endian word of four image bytes, as the model information file writes it.
std::string word(const std::string& bytes, int w) {
  uint32_t value = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the bytes already shifted
  // in. Word 1 is bytes 4 to 7.
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[4 * w + i]);
  char buf[16];
  snprintf(buf, sizeof buf, "%08X", value);
  return buf;
}

}  // namespace

// Each corner is found twice because catImage() writes two copies. The last line is for the fifth
// record, vertex 1 again: its first record has already rewritten both copies.
const char TETRAHEDRON_REPORT[] =
    "vertex[  0] was found in CAT file. : 2\n"
    "vertex[  1] was found in CAT file. : 2\n"
    "vertex[  2] was found in CAT file. : 2\n"
    "vertex[  3] was found in CAT file. : 2\n"
    "vertex[  1] was NOT found in CAT file.\n";

ModelFixture ModelFixture::tetrahedron() {
  ModelFixture m;
  m.original = {{100, 200, 300}, {1100, 200, 300}, {100, 1200, 300}, {100, 200, 1300}};
  m.modified = m.original;
  m.modified[1] = {1350, 200, 300};
  m.modified[3] = {100, 250.5, 1800};
  m.faces = {{0, 1, 2}, {0, 1, 3}, {1, 2, 3}, {0, 2, 3}};
  m.records = {0, 1, 2, 3, 1};
  return m;
}

std::string ModelFixture::drawing(const std::vector<Corner>& corners) const {
  const char* eol = crlf ? "\r\n" : "\n";
  std::string dxf;
  auto pair = [&](const std::string& code, const std::string& value) {
    dxf += code + eol + value + eol;
  };
  pair("0", "SECTION");
  pair("2", "ENTITIES");
  for (const std::array<int, 3>& f : faces) {
    pair("0", "3DFACE");
    pair("8", "0");
    // The fourth corner repeats the third, as for a triangle.
    const int corner[4] = {f[0], f[1], f[2], f[2]};
    for (int k = 0; k < 4; ++k) {
      const Corner& c = corners[static_cast<size_t>(corner[k])];
      // The tens of the group code give the axis and the units the corner: y of the second corner
      // is 10 * 2 + 1 = 21.
      for (int axis = 0; axis < 3; ++axis)
        pair(std::to_string(10 * (axis + 1) + k), number(c[axis]));
    }
  }
  pair("0", "ENDSEC");
  pair("0", "EOF");
  return dxf;
}

std::string ModelFixture::imageBytes(const Corner& c) {
  std::string bytes(12, '\0');
  for (int axis = 0; axis < 3; ++axis) {
    float single = static_cast<float>(c[axis] * DXF_SCALE * IMAGE_SCALE);
    putSingle(reinterpret_cast<uint8_t*>(&bytes[4 * axis]), single);
  }
  return bytes;
}

std::string ModelFixture::modelInfo() const {
  const char* eol = crlf ? "\r\n" : "\n";
  std::string lst = std::string("offset x cat0 y cat1 z cat2") + eol;
  for (size_t r = 0; r < records.size(); ++r) {
    const Corner& c = original[static_cast<size_t>(records[r])];
    std::string bytes = imageBytes(c);
    char offset[16];
    // The same xprOffset() places the record in xprImage(), so the two must stay in step.
    snprintf(offset, sizeof offset, "%X", xprOffset(static_cast<int>(r)));
    lst += std::string(offset) + " " + number(c[0] * DXF_SCALE) + " " + word(bytes, 0) + " " +
           number(c[1] * DXF_SCALE) + " " + word(bytes, 1) + " " + number(c[2] * DXF_SCALE) + " " +
           word(bytes, 2) + eol;
  }
  return lst;
}

std::string ModelFixture::xprImage(const std::vector<Corner>& corners) const {
  std::string image(xprOffset(static_cast<int>(records.size())) + 20, '\x5A');
  for (size_t r = 0; r < records.size(); ++r) {
    // Twelve bytes replace twelve, so the image keeps its length and later offsets hold.
    image.replace(xprOffset(static_cast<int>(r)), 12,
                  imageBytes(corners[static_cast<size_t>(records[r])]));
  }
  return image;
}

std::string ModelFixture::catImage(const std::vector<Corner>& corners) const {
  std::string image = "CAT\x01";
  for (int copy = 0; copy < 2; ++copy) {
    for (size_t v = 0; v < corners.size(); ++v) {
      // The growing gap puts the patterns at uneven offsets: after the 4-byte start, the first
      // four corners lie at 11, 31, 52 and 74.
      image += std::string(7 + v, '\0');
      image += imageBytes(corners[v]);
    }
  }
  return image + std::string(5, '\xEE');
}

void ModelFixture::write(const std::string& dir, const std::string& name) const {
  // The images drop the last two characters of the name: "house01" gives "house.xpr".
  std::string base = name.size() >= 2 ? name.substr(0, name.size() - 2) : "";
  writeFile(dir + "/" + name + "_org.dxf", drawing(original));
  writeFile(dir + "/" + name + "_mod.dxf", drawing(modified));
  writeFile(dir + "/" + name + ".lst", modelInfo());
  writeFile(dir + "/" + base + ".xpr", xprImage(original));
  writeFile(dir + "/" + base + ".cat", catImage(original));
}
