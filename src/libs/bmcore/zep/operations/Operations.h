#pragma once
// The store's operations (Install, Pull, Fetch, Preview, Remove, Check, Make, Push) are declared
// with the store in PackageStore.h and defined in this library: a program that runs them includes
// this header and links bm_zep_operations.
#include "bmcore/zep/store/PackageStore.h"
