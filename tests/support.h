/* tests/support.h - every shared fixture, for tests above the request layer (the HTTP
 * agent, the extensions, the panel). Tests of a lower layer include only theirs:
 * tests/util_support.h, tests/kernel_support.h, tests/request_support.h. */
#pragma once
#include "tests/kernel_support.h"
#include "tests/request_support.h"
#include "tests/util_support.h"
