#include "bmcore/zep/revision/PackageService.h"
