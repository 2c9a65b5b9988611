// The readers' work written the obvious way, as references for the fast
// means: the vertex searches every vertex against every other, and a model
// information line read by one sscanf.
#ifndef VXMEND_TESTS_PLAIN_SEARCH_H_
#define VXMEND_TESTS_PLAIN_SEARCH_H_

#include <string>
#include <vector>

#include "modelinfo/model_info_table.h"
#include "vxmend.h"

// The distinct vertices of triples, in order of first appearance: a triple
// is dropped when some vertex kept differs by no more than tolerance on
// every axis (none of the differences is greater).
std::vector<Vertex3> plainDistinct(const std::vector<Vertex3>& triples, double tolerance);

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

#endif  // VXMEND_TESTS_PLAIN_SEARCH_H_
