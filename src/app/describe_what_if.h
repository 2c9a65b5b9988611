// What the drawings and the table would give when read again another way
// (without -s or with it, at tolerance 0): -d's what-ifs, read from the
// files afresh.
#ifndef VXMEND_APP_DESCRIBE_WHAT_IF_H_
#define VXMEND_APP_DESCRIBE_WHAT_IF_H_

#include <string>

#include "app/command_line.h"
#include "io/file_system.h"
#include "modelinfo/model_info_table.h"
#include "vxmend.h"

// The count of distinct vertices a drawing gives when read another way; -1
// where there was no memory for it.
int countWith(FileSystem* fs, const std::string& baseName, double tolerance, bool entitiesOnly,
              bool anySize);

// The other ways of reading both drawings on which their counts agree, as
// "with -s (12 - 12), with tolerance 0 (14 - 14)"; empty if none.
std::string countsWouldAgree(const RunOptions& o, const RunNames& names);

// Whether the first bytes of a regular file hold CRs and no LF: its lines
// end in CR alone.
bool linesEndInCrAlone(FileSystem* fs, const std::string& name);

// The complete record nearest to v by its largest axis difference, or -1.
int nearestRecord(const ModelInfoTable& table, const Vertex3& v, double* distance);

// The vertices of the original drawing read with -s where every one of
// them would have a record in table, else -1.
int matchedWithEntitiesOnly(const RunOptions& o, const RunNames& names,
                            const ModelInfoTable& table);

#endif  // VXMEND_APP_DESCRIBE_WHAT_IF_H_
