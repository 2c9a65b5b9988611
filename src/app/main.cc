#include <cstdio>

#include "app/run.h"
#include "io/file_io.h"

int main(int argc, char** argv) {
  guardStandardStreams();
  return runVxmend(argc, argv, stdout, stderr);
}
