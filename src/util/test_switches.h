#pragma once
// Switches the tests drive the program with, read from the environment. They
// are on only in a build for the tests (the CMake option ZANFO_TEST_SWITCHES
// defines ZANFO_TEST_SWITCHES=1 for the sources that use one): elsewhere a
// switch reads as unset and its name is not even in the program.
#include <cstdlib>

#ifndef ZANFO_TEST_SWITCHES
#define ZANFO_TEST_SWITCHES 0
#endif

#if ZANFO_TEST_SWITCHES
#define ZANFO_TEST_ENV(name) ::std::getenv(name)
#else
#define ZANFO_TEST_ENV(name) (static_cast<const char*>(nullptr))
#endif
