#include "app/exit.h"

#include <cstring>
#include <new>

#include "app/command_line.h"
#include "app/describe.h"
#include "app/memory_reserve.h"
#include "app/reason.h"

namespace {

// What follows an exit code's message on its line.
enum Detail {
  NO_DETAIL,
  RESULT_CODE,  // " : CODE", the code of the reader or image that failed
  COUNTS,       // " ORIGINAL - MODIFIED", the two drawings' vertex counts
};

struct ExitMessage {
  int exitCode;
  const char* text;  // without its last line end
  Detail detail;
};

// The message of every exit code but 0, written to the error stream; the
// usage text is the command line's.
// clang-format off
const ExitMessage MESSAGES[] = {
    {EXIT_USAGE,     nullptr,                                                   NO_DETAIL},
    {EXIT_PATH,      "Can not include the path into file name.",                NO_DETAIL},
    {EXIT_DXF_READ,  "DXF file read error.",                                    NO_DETAIL},
    {EXIT_DXF_COUNT, "Illegal DXF file.",                                       COUNTS},
    {EXIT_INFO_READ, "Model information file read error.",                      RESULT_CODE},
    {EXIT_NOT_FOUND, "Some vertexes were not found in model information file.", NO_DETAIL},
    {EXIT_XPR_READ,  "XPR file read error.",                                    RESULT_CODE},
    {EXIT_XPR_WRITE, "XPR file write error.",                                   RESULT_CODE},
    {EXIT_OUTPUT,    "Output write error.",                                     NO_DETAIL},
    {EXIT_CAT_READ,  "CAT file read error.",                                    RESULT_CODE},
    {EXIT_CAT_WRITE, "CAT file write error.",                                   RESULT_CODE},
};
// clang-format on

const char* messageText(const ExitMessage& m) { return m.text ? m.text : usageText(); }

// Writes the message of f's exit code, if it has one, to err; with -d, what
// is known of the cause follows it, or, after a run that ended 0, what the
// run changed follows everything on out. Returns the exit code.
// Writes what -d adds; out of memory cuts it short, and says so, but
// changes neither the exit code nor what the run wrote.
template <typename Describe>
void describeGuarded(TextOutput& to, int exitCode, Describe describe) {
  const char CUT_SHORT[] = "  the description was cut short: there was not enough memory for it\n";
  armMemoryReserve();
  setLastResort(to.stream(), CUT_SHORT, exitCode);
  try {
    describe();
  } catch (const std::bad_alloc&) {
    to.put(CUT_SHORT);
  }
}

}  // namespace

Failure failure(int exitCode, int code) {
  Failure f;
  f.exitCode = exitCode;
  f.code = code;
  return f;
}

Failure ioFailure(int exitCode, int code, int systemError, const std::string& errorFile) {
  Failure f = failure(exitCode, code);
  f.systemError = systemError;
  f.errorFile = errorFile;
  return f;
}

Failure imageFailure(int exitCode, int code, const BinaryFile& image) {
  return ioFailure(exitCode, code, image.status().error, image.status().file);
}

// The message of a step's failure, for the last resort of a run out of
// memory, which can allocate nothing to print it.
void exitMessageText(int exitCode, int code, char* out, size_t size) {
  out[0] = '\0';
  for (const ExitMessage& m : MESSAGES) {
    if (m.exitCode != exitCode) continue;
    const char* text = messageText(m);
    if (m.detail == RESULT_CODE) {
      snprintf(out, size, "%s : %d\n", text, code);
    } else {
      snprintf(out, size, "%s\n", text);
    }
  }
}

void printPictureFailure(FILE* err, const std::string& file, int systemError) {
  fprintf(err, "Picture write error. : %s: %s\n", file.c_str(), reasonOf(systemError).c_str());
}

int endRun(const Run& run, const Model& model, const StageFacts& facts, Failure f) {
  if (!f.failed()) {
    if (run.options.describe) {
      describeGuarded(run.out, f.exitCode,
                      [&] { describeChanges(run.out, run.options, run.names, model, facts); });
    }
    // What was printed must have reached its reader: a report lost to a full
    // disk or a closed stream is no success. An earlier failure keeps its code.
    if (!run.out.flush()) {
      f = failure(EXIT_OUTPUT);
      f.systemError = run.out.reason();
    }
    // The picture's loss was said as it happened; the rest of the run
    // stands.
    if (!f.failed() && f.pictureLost) return EXIT_OUTPUT;
  }
  for (const ExitMessage& m : MESSAGES) {
    if (m.exitCode != f.exitCode) continue;
    fputs(messageText(m), run.err);
    switch (m.detail) {
      case RESULT_CODE: fprintf(run.err, " : %d", f.code); break;
      case COUNTS: fprintf(run.err, " %d - %d", f.originalCount, f.modifiedCount); break;
      case NO_DETAIL: break;
    }
    fputc('\n', run.err);
    break;
  }
  if (run.options.describe && f.failed() && f.exitCode != EXIT_USAGE) {
    TextOutput err(run.err);
    describeGuarded(err, f.exitCode,
                    [&] { describeFailure(err, run.options, run.names, model, facts, f); });
  }
  return f.exitCode;
}

LastResort stepLastResort(const Run& run, int exitCode, int code) {
  LastResort r;
  r.to = run.err;
  r.exitCode = exitCode;
  exitMessageText(exitCode, code, r.text, sizeof r.text);
  return r;
}
