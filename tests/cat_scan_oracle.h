// The plain pattern scan now stands in reference.h, with the other plain
// references; this name stays for the tests that still include it.
#ifndef VXMEND_TESTS_CAT_SCAN_ORACLE_H_
#define VXMEND_TESTS_CAT_SCAN_ORACLE_H_

#include "reference.h"

#endif  // VXMEND_TESTS_CAT_SCAN_ORACLE_H_
