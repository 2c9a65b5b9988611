// How a run ends: its exit codes, what a failed step knows of the cause, and
// the one path that prints it.
#ifndef VXMEND_APP_EXIT_H_
#define VXMEND_APP_EXIT_H_

#include <cstdio>
#include <new>
#include <string>

#include "app/command_line.h"
#include "app/exit_code.h"
#include "app/memory_reserve.h"
#include "image/binary_file.h"
#include "io/text_output.h"

// How a run ended, with what is known of the cause, for the one place that
// prints it (endRun). A step that fails returns one; ExitCode::OK means the run
// goes on. Fields a message does not print are kept for -d.
struct Failure {
  ExitCode exitCode = ExitCode::OK;
  int code = 0;                 // the result code of the reader or image that failed, as printed
  int originalCount = 0;        // ExitCode::DXF_COUNT: the vertices of the original drawing
  int modifiedCount = 0;        // ExitCode::DXF_COUNT: and of the modified one
  bool modifiedFailed = false;  // ExitCode::DXF_READ: the modified drawing, not the original
  // How the file layer's call ended when a file could not be read or
  // written: the system's reason, and the file it is about where not the
  // one failing. A reader that keeps only the reason leaves the result OK.
  IoStatus io;
  bool outOfMemory = false;     // the stage's allocation failed
  bool lockHeld = false;        // ExitCode::XPR_WRITE: another run kept the image's lock
  // -p: the picture could not be written (said when it was): a run that
  // would end 0 ends ExitCode::OUTPUT, without that code's message.
  bool pictureLost = false;

  bool failed() const { return exitCode != ExitCode::OK; }
  // The code of an image stage's failure, as the image's result.
  LoadResult loadResult() const { return static_cast<LoadResult>(code); }
  SaveResult saveResult() const { return static_cast<SaveResult>(code); }
};

// What every step of a run needs besides the objects it is handed.
struct Run {
  const RunOptions& options;
  const RunNames& names;
  TextOutput& out;  // keeps the reason of its first failed write
  FILE* err;
};

struct Model;
struct StageFacts;

// The number an image's result prints as, in a message and in Failure::code.
inline int resultCode(int code) { return code; }
inline int resultCode(LoadResult r) { return static_cast<int>(r); }
inline int resultCode(SaveResult r) { return static_cast<int>(r); }

Failure failure(ExitCode exitCode, int code = 0);
inline Failure failure(ExitCode exitCode, LoadResult r) { return failure(exitCode, resultCode(r)); }
inline Failure failure(ExitCode exitCode, SaveResult r) { return failure(exitCode, resultCode(r)); }

// A file that could not be read or written, with how the file layer's call
// ended.
Failure ioFailure(ExitCode exitCode, int code, const IoStatus& io);
inline Failure ioFailure(ExitCode exitCode, SaveResult r, const IoStatus& io) {
  return ioFailure(exitCode, resultCode(r), io);
}
// A reader's file that could not be read: only the system's reason is kept.
Failure ioFailure(ExitCode exitCode, int code, int systemError);

// An image's load or save that failed, with how its file layer's call ended.
Failure imageFailure(ExitCode exitCode, LoadResult r, const BinaryFile& image);
Failure imageFailure(ExitCode exitCode, SaveResult r, const BinaryFile& image);

// The message of a step's failure into out (size bytes), for the last resort
// of a run out of memory, which can allocate nothing to print it.
void exitMessageText(ExitCode exitCode, int code, char* out, size_t size);

// The line that says the picture could not be written, and why.
void printPictureFailure(FILE* err, const std::string& file, int systemError);

// Writes the message of f's exit code, if it has one, to err; with -d, what
// is known of the cause follows it, or, after a run that ended 0, what the
// run changed follows everything on out. Returns the exit code.
ExitCode endRun(const Run& run, const Model& model, const StageFacts& facts, Failure f);

// The last resort of a step's work done beside the run's thread.
LastResort stepLastResort(const Run& run, ExitCode exitCode, int code);
inline LastResort stepLastResort(const Run& run, ExitCode exitCode, LoadResult r) {
  return stepLastResort(run, exitCode, resultCode(r));
}

// Runs one step; a step that runs out of memory ends the run with its
// stage's read error (exitCode, code), as the image loads do, not with an
// abort.
template <typename Step, typename Code>
Failure guardStep(const Run& run, Step step, ExitCode exitCode, Code code) {
  armMemoryReserve();
  char text[256];
  exitMessageText(exitCode, resultCode(code), text, sizeof text);
  setLastResort(run.err, text, exitCode);
  try {
    return step();
  } catch (const std::bad_alloc&) {
    Failure f = failure(exitCode, resultCode(code));
    f.outOfMemory = true;
    return f;
  }
}

#endif  // VXMEND_APP_EXIT_H_
