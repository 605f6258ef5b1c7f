// Compiled only to build the test programs' shared precompiled header; it holds no test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TestSupport.h"
