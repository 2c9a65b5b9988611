// The work of the readers and the images written the obvious way: the one
// reference that the fast means are checked against, by the unit, property,
// fuzz and whole-run matrix tests alike. Each rule stands here once. They
// use the shared types and result codes, never the code under test.
#ifndef VXMEND_TESTS_REFERENCE_H_
#define VXMEND_TESTS_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/patch/census.h"
#include "image/patch/patch.h"
#include "modelinfo/model_info_table.h"
#include "vxmend.h"

class DxfVertexList;

// ---- Text

// The lines of a text file as a text-mode stream reads them: the first 0x1A
// ends the text, a CR before LF belongs to the line end, a last line without
// a line end counts. A line's c_str() stops at its first NUL, as the C
// library's formatted input does.
std::vector<std::string> plainLines(const uint8_t* data, size_t size);

// ---- Drawings

// Whether b is within tolerance of a on all three axes, a difference equal
// to the tolerance included (none of the differences is greater; NaN is
// never greater).
bool plainWithin(const Vertex3& a, const Vertex3& b, double tolerance);

// The distinct vertices of triples, in order of first appearance: a triple
// is dropped when it is within tolerance of some vertex kept.
std::vector<Vertex3> plainDistinct(const std::vector<Vertex3>& triples, double tolerance);

// A drawing read the plain way, with the C library's conversions and a
// search through every vertex held: appends the distinct vertices to *held
// and returns what DxfVertexList::parse() returns. Written from the format,
// not from the reader, so that the two are independent.
int plainReadDrawing(const uint8_t* data, size_t size, double tolerance, bool entitiesOnly,
                     std::vector<Vertex3>* held);

// ---- Model information

struct PlainRecord {
  Vertex3 at;
  bool complete;
};

// For each record, the index of the last vertex within 1e-8 on every axis
// (strictly), or -1; *allFound tells whether every vertex had a record.
std::vector<int> plainMatch(const std::vector<Vertex3>& vertices,
                            const std::vector<PlainRecord>& records, bool* allFound);

// The record of one line as one sscanf of the seven fields gives it, but
// that a negative hexadecimal field does not fit, whatever it wraps to
// ("-FFFFFFFFFFFFFFFF" reads 1).
ModelInfoRecord sscanfRecord(const std::string& line);

// ---- Images

// For each job in order, replaces the pattern at every position where the
// image holds it, position by position; returns each job's number of
// replacements.
std::vector<uint64_t> plainPatchScan(std::vector<uint8_t>* image,
                                     const std::vector<PatchJob>& jobs);

// The census of the jobs' patterns counted window by window: by stretch
// (a window belongs to the stretch it starts in; starts ascending, then
// the number of windows) and by pattern, the distinct patterns in order of
// first appearance among the jobs; and each stretch's windows that hold
// any of them, ascending.
struct PlainCensus {
  std::vector<std::vector<uint8_t>> patterns;
  std::vector<std::vector<uint64_t>> counts;     // by stretch, then pattern
  std::vector<std::vector<uint64_t>> positions;  // by stretch
};
PlainCensus plainCensus(const std::vector<uint8_t>& image, const std::vector<PatchJob>& jobs,
                        const std::vector<uint64_t>& starts);

// Patches *image for every record in table order that plainMatch pairs with
// a vertex of the original list: the record's words, most significant byte
// first, give way to that vertex's modified one as three little-endian
// singles of the image unit. Returns each such record's number of rewrites.
// The table's own vertex indices are not looked at.
std::vector<uint64_t> plainCatScan(std::vector<uint8_t>* image, const ModelInfoTable& table,
                                   const DxfVertexList& original, const DxfVertexList& modified);

#endif  // VXMEND_TESTS_REFERENCE_H_
