// The lines of -d that both a failed run and one that ended 0 write.
#ifndef VXMEND_APP_DESCRIBE_LINES_H_
#define VXMEND_APP_DESCRIBE_LINES_H_

#include <cstddef>
#include <string>

#include "app/command_line.h"
#include "app/model.h"
#include "io/file_system.h"
#include "vxmend.h"
#include "io/text_output.h"

// Lists of vertices or records stop after this many; the rest are counted.
constexpr size_t MAX_LISTED = 20;

// The lines that -d adds start with this, to set them apart from the
// messages they explain.
constexpr char INDENT[] = "  ";

// A text from a file, quoted, with bytes that would not show as \xNN.
std::string quoted(const std::string& text);

// "   k :   x,   y,   z", as the listings of -v write a vertex.
void printVertex(TextOutput& out, int k, const Vertex3& v);

// A drawing whose lines end in CR alone (as old Mac programs save them)
// reads as one long line of no vertices.
void describeDrawingsLineEnds(TextOutput& to, FileSystem* fs, const Model& m);

// Under -b, the commands that take back exactly this run.
void describeUndo(TextOutput& to, const RunOptions& o, const RunNames& names,
                  const StageFacts& facts);

// The temporaries' look-alikes left alone, and a lock the file system
// refused.
void describeLock(TextOutput& to, const RunNames& names, const StageFacts& facts);

// The -e arguments and the coordinates that were read only in part.
void describePartialReads(TextOutput& stream, const RunOptions& o, const Model& m);

#endif  // VXMEND_APP_DESCRIBE_LINES_H_
