#include <cstdio>

#include "app/run.h"

int main(int argc, char** argv) { return runVxmend(argc, argv, stdout, stderr); }
