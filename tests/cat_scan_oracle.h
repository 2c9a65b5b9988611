// The CAT pattern patch written the obvious way, position by position: the
// reference that any faster implementation must agree with, byte for byte
// and hit for hit.
#ifndef VXMEND_TESTS_CAT_SCAN_ORACLE_H_
#define VXMEND_TESTS_CAT_SCAN_ORACLE_H_

#include <cstdint>
#include <vector>

#include "image/pattern_patch.h"

class DxfVertexList;
class ModelInfoTable;

// For each job in order, replaces the pattern at every position where the
// image holds it, position by position; returns each job's number of replacements.
std::vector<uint64_t> plainPatchScan(std::vector<uint8_t>* image,
                                     const std::vector<PatchJob>& jobs);

// Patches *image for every matched record in table order and returns each
// matched record's number of rewrites.
std::vector<uint64_t> plainCatScan(std::vector<uint8_t>* image, const ModelInfoTable& table,
                                   const DxfVertexList& modified);

#endif  // VXMEND_TESTS_CAT_SCAN_ORACLE_H_
