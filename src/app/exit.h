// How a run ends: its exit codes, what a failed step knows of the cause, and
// the one path that prints it.
#ifndef VXMEND_APP_EXIT_H_
#define VXMEND_APP_EXIT_H_

#include <cstdio>
#include <new>
#include <string>

#include "app/command_line.h"
#include "app/memory_reserve.h"
#include "image/binary_file.h"
#include "text/text_output.h"

// Exit codes of the whole run.
enum ExitCode {
  EXIT_USAGE = -1,
  EXIT_OK = 0,
  EXIT_PATH = 1,
  EXIT_DXF_READ = 2,
  EXIT_DXF_COUNT = 3,
  EXIT_INFO_READ = 4,
  EXIT_NOT_FOUND = 5,
  EXIT_XPR_READ = 6,
  EXIT_XPR_WRITE = 7,
  EXIT_OUTPUT = 8,  // the run did what it was asked, but its report was lost
  EXIT_CAT_READ = 9,
  EXIT_CAT_WRITE = 10,
};

// How a run ended, with what is known of the cause, for the one place that
// prints it (endRun). A step that fails returns one; EXIT_OK means the run
// goes on. Fields a message does not print are kept for -d.
struct Failure {
  int exitCode = EXIT_OK;
  int code = 0;                 // the result code of the reader or image that failed
  int originalCount = 0;        // EXIT_DXF_COUNT: the vertices of the original drawing
  int modifiedCount = 0;        // EXIT_DXF_COUNT: and of the modified one
  bool modifiedFailed = false;  // EXIT_DXF_READ: the modified drawing, not the original
  int systemError = 0;          // the system's reason when a file could not be read or written
  std::string errorFile;        // the file that reason is about, where not the one failing
  bool outOfMemory = false;     // the stage's allocation failed
  bool lockHeld = false;        // EXIT_XPR_WRITE: another run kept the image's lock
  // -p: the picture could not be written (said when it was): a run that
  // would end 0 ends EXIT_OUTPUT, without that code's message.
  bool pictureLost = false;

  bool failed() const { return exitCode != EXIT_OK; }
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

Failure failure(int exitCode, int code = 0);

// A file that could not be read or written: the system's reason goes along.
Failure ioFailure(int exitCode, int code, int systemError, const std::string& errorFile = "");

// An image's load or save that failed, with the reason its file layer gave.
Failure imageFailure(int exitCode, int code, const BinaryFile& image);

// The message of a step's failure into out (size bytes), for the last resort
// of a run out of memory, which can allocate nothing to print it.
void exitMessageText(int exitCode, int code, char* out, size_t size);

// The line that says the picture could not be written, and why.
void printPictureFailure(FILE* err, const std::string& file, int systemError);

// Writes the message of f's exit code, if it has one, to err; with -d, what
// is known of the cause follows it, or, after a run that ended 0, what the
// run changed follows everything on out. Returns the exit code.
int endRun(const Run& run, const Model& model, const StageFacts& facts, Failure f);

// The last resort of a step's work done beside the run's thread.
LastResort stepLastResort(const Run& run, int exitCode, int code);

// Runs one step; a step that runs out of memory ends the run with its
// stage's read error (exitCode, code), as the image loads do, not with an
// abort.
template <typename Step>
Failure guardStep(const Run& run, Step step, int exitCode, int code) {
  armMemoryReserve();
  char text[256];
  exitMessageText(exitCode, code, text, sizeof text);
  setLastResort(run.err, text, exitCode);
  try {
    return step();
  } catch (const std::bad_alloc&) {
    Failure f = failure(exitCode, code);
    f.outOfMemory = true;
    return f;
  }
}

#endif  // VXMEND_APP_EXIT_H_
