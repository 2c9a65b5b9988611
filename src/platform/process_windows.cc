// The process's streams, memory and console on Windows.
#include <cstdint>
#include <cstdio>

#include <windows.h>

#include "platform/process.h"

Utf8Console::Utf8Console() {
  // Only a console has a code page to set; GetConsoleMode fails on a file
  // or a pipe.
  DWORD mode;
  bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
                 GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode);
  UINT page = console ? GetConsoleOutputCP() : 0;
  if (page != 0 && page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) saved_ = page;
}

Utf8Console::~Utf8Console() {
  // What the C runtime still holds was written for UTF-8: out with it
  // before the console's own page comes back.
  fflush(stdout);
  fflush(stderr);
  if (saved_ != 0) SetConsoleOutputCP(saved_);
}

// Large pages need a privilege that users do not have: nothing to ask for.
void adviseWholeBuffer(void*, uint64_t) {}

void adviseAllocator() {}

// The heap gives back what it can by itself.
void releaseFreedMemory() {}

// A file opened here never takes the number of a closed standard stream.
void guardStandardStreams() {}
