#include "text/print_number.h"

#include <cmath>

namespace {

void printCoordinate(FILE* out, double v) {
  if (std::isnan(v)) {
    fprintf(out, "%12s", std::signbit(v) ? "-nan" : "nan");
  } else {
    fprintf(out, "%12.8f", v);
  }
}

}  // namespace

void printCoordinates(FILE* out, double x, double y, double z) {
  // Every other number prints alike with both libraries, in one call.
  if (!std::isnan(x) && !std::isnan(y) && !std::isnan(z)) {
    fprintf(out, "%12.8f, %12.8f, %12.8f", x, y, z);
    return;
  }
  printCoordinate(out, x);
  fputs(", ", out);
  printCoordinate(out, y);
  fputs(", ", out);
  printCoordinate(out, z);
}
